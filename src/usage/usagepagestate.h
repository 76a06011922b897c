#pragma once

#include "common/json.h"

#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QCoroTask>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tessary {

class UsageAccounting;

// The usage page's state over the relay's usage report: the period, the category, the user
// and agent-account filters, one page of 50 requests and everything the page writes of the
// answer. It computes no figure itself; every one comes from the relay. A generation
// counter, raised by each load, each change, each loss of access and by closing, drops
// every answer that no longer belongs to what the page shows, and an answer fetched for
// another identity is never shown.
class UsagePageState : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QObject *ledger READ ledger WRITE setLedger NOTIFY changed)
    Q_PROPERTY(bool canView READ canView NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasReport READ hasReport NOTIFY changed)
    Q_PROPERTY(QDateTime start READ start NOTIFY changed)
    Q_PROPERTY(QDateTime end READ end NOTIFY changed)
    Q_PROPERTY(QString startText READ startText NOTIFY changed)
    Q_PROPERTY(QString endText READ endText NOTIFY changed)
    Q_PROPERTY(QStringList operations READ operations CONSTANT)
    Q_PROPERTY(int operationIndex READ operationIndex NOTIFY changed)
    Q_PROPERTY(QVariantList userChoices READ userChoices NOTIFY changed)
    Q_PROPERTY(int userIndex READ userIndex NOTIFY changed)
    Q_PROPERTY(QVariantList accountChoices READ accountChoices NOTIFY changed)
    Q_PROPERTY(int accountIndex READ accountIndex NOTIFY changed)
    Q_PROPERTY(QString pageText READ pageText NOTIFY changed)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
    Q_PROPERTY(bool canGoNext READ canGoNext NOTIFY changed)
    Q_PROPERTY(QString usersTitle READ usersTitle NOTIFY changed)
    Q_PROPERTY(QVariantList users READ usersRows NOTIFY changed)
    Q_PROPERTY(QVariantList codexAccounts READ codexAccounts NOTIFY changed)
    Q_PROPERTY(QString summaryHeading READ summaryHeading NOTIFY changed)
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
    Q_PROPERTY(QString accountCoverage READ accountCoverage NOTIFY changed)
    Q_PROPERTY(QString apiEstimate READ apiEstimate NOTIFY changed)
    Q_PROPERTY(QString pricedLine READ pricedLine NOTIFY changed)
    Q_PROPERTY(QStringList groupLines READ groupLines NOTIFY changed)
    Q_PROPERTY(QString sourcesLine READ sourcesLine NOTIFY changed)
    Q_PROPERTY(QString unreportedLine READ unreportedLine NOTIFY changed)
    Q_PROPERTY(QStringList columns READ columns CONSTANT)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

public:
    explicit UsagePageState(QObject *parent = nullptr);
    ~UsagePageState() override;

    static QString periodError() { return QStringLiteral("Конец периода должен быть позже начала"); }
    static QString loadError() { return QStringLiteral("Не удалось получить статистику. Проверьте связь и доступ."); }

    QObject *ledger() const;
    // Opening: the page takes the ledger once, starts from today and loads at once when
    // the relay grants viewing.
    void setLedger(QObject *ledger);

    // "Показать": one page for the settings as they stand.
    Q_INVOKABLE void fetch();
    // "Сегодня", 7 and 30 days: up to the next local midnight.
    Q_INVOKABLE void quickPeriod(int days);
    // A bound set by hand: that local date at that hour and minute.
    Q_INVOKABLE void setBound(bool isStart, int year, int month, int day, int hour, int minute);
    Q_INVOKABLE void setOperation(int index);
    Q_INVOKABLE void setUser(int index);
    Q_INVOKABLE void setAccount(int index);
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void previousPage();
    // The page goes away: answers still on their way are dropped.
    Q_INVOKABLE void close();

    bool canView() const;
    bool loading() const { return _loading; }
    QString error() const { return _error; }
    bool hasReport() const { return _report.has_value(); }
    QDateTime start() const { return _start; }
    QDateTime end() const { return _end; }
    QString startText() const;
    QString endText() const;
    QStringList operations() const;
    int operationIndex() const;
    QVariantList userChoices() const;
    int userIndex() const;
    QVariantList accountChoices() const;
    int accountIndex() const;
    QString pageText() const;
    bool canGoBack() const { return !_loading && _offset != 0; }
    bool canGoNext() const;
    QString usersTitle() const;
    QVariantList usersRows() const;
    QVariantList codexAccounts() const;
    QString summaryHeading() const;
    QVariantList tiles() const;
    QString accountCoverage() const;
    QString apiEstimate() const;
    QString pricedLine() const;
    QStringList groupLines() const;
    QString sourcesLine() const;
    QString unreportedLine() const;
    QStringList columns() const;
    QVariantList rows() const;

    qint64 offset() const { return _offset; }
    QString operation() const { return _operation; }
    std::optional<qint64> userFilter() const { return _userFilter; }
    std::optional<QString> accountFilter() const { return _accountFilter; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> doFetch();
    void edit();
    void accessChanged();
    Json summary() const;
    // The agent accounts as the chooser offers them: one entry per id, at the place of the
    // first, with the data of the last.
    Json distinctAccounts() const;

    QPointer<UsageAccounting> _ledger;
    QDateTime _start;
    QDateTime _end;
    QString _operation = QStringLiteral("all");
    std::optional<qint64> _userFilter;
    std::optional<QString> _accountFilter;
    Json _agentAccounts = Json::array();
    Json _users = Json::array();
    std::optional<Json> _report;
    QString _error;
    bool _loading = false;
    qint64 _offset = 0;
    qint64 _generation = 0;
    QVariant _identity;
    bool _closed = false;
};

} // namespace tessary
