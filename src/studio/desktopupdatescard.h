#pragma once

#include "studio/desktoprelease.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tessary {

class DesktopUpdateService;
class TessaryController;

// The settings card of desktop updates: check, download, install, and the updater's
// result read from disk every 3 seconds while the card is shown. The screen makes it with
// the controller and the console flag; polling starts once both are set.
class DesktopUpdatesCard : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_MOC_INCLUDE("agent/tessarycontroller.h")
    Q_PROPERTY(tessary::TessaryController *controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool console READ console WRITE setConsole NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString installedText READ installedText CONSTANT)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool checkEnabled READ checkEnabled NOTIFY changed)
    Q_PROPERTY(bool showAction READ showAction NOTIFY changed)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
    Q_PROPERTY(bool actionEnabled READ actionEnabled NOTIFY changed)
    Q_PROPERTY(bool showTaskNote READ showTaskNote NOTIFY changed)
    Q_PROPERTY(QString taskNote READ taskNote CONSTANT)

public:
    using ServiceFactory = std::function<DesktopUpdateService *(TessaryController *controller, bool console,
                                                                QObject *parent)>;

    explicit DesktopUpdatesCard(QObject *parent = nullptr);
    DesktopUpdatesCard(TessaryController *controller, bool console, QObject *parent = nullptr);
    ~DesktopUpdatesCard() override;

    TessaryController *controller() const;
    void setController(TessaryController *controller);
    bool console() const { return _console; }
    void setConsole(bool console);

    static QString title() { return QStringLiteral("Обновления приложения"); }
    // "Установлена 0.24.2+133 · linux"
    static QString installedText();
    QString status() const { return _status; }
    bool busy() const { return _busy; }
    bool checkEnabled() const { return !_busy; }
    // Only for a release newer than this build.
    bool showAction() const;
    QString actionLabel() const;
    bool actionEnabled() const;
    bool showTaskNote() const;
    static QString taskNote() { return QStringLiteral("Установка недоступна до завершения задания и проверки результата."); }
    bool holdsArchive() const { return _archive.has_value(); }

    // "Проверить обновления".
    Q_INVOKABLE void check();
    // "Скачать обновление" or "Установить и перезапустить".
    Q_INVOKABLE void act();
    // Shown: reads the updater's result now and every 3 seconds. Gone: stops that.
    Q_INVOKABLE void start();
    Q_INVOKABLE void dispose();

    // The card's service, made on first use (tests give their own maker).
    DesktopUpdateService *service();
    void setServiceFactory(ServiceFactory factory) { _factory = std::move(factory); }
    void setPollInterval(int ms);
    // Reads "active.json" and the result it names; a known state becomes the status.
    void pollResult();

    QCoro::Task<> doCheck();
    QCoro::Task<> doDownload();
    QCoro::Task<> doInstall();
    // The card's action routine: busy, the action, the failure's text, busy cleared.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);

    static std::optional<QString> stateText(const QString &state);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    std::optional<QString> activeResult();
    void setStatus(const QString &status);

    QPointer<TessaryController> _controller;
    bool _console = false;
    ServiceFactory _factory;
    QPointer<DesktopUpdateService> _service;
    std::optional<DesktopRelease> _release;
    std::optional<QString> _archive;
    bool _busy = false;
    bool _shown = false;
    bool _disposed = false;
    QString _status = QStringLiteral("Проверка обновлений не выполнялась");
    QTimer _poll;
    // The person acted in this card, and the updater result that was current then: a
    // result of that or an earlier attempt no longer replaces what the action showed.
    bool _acted = false;
    std::optional<QString> _resultBeforeAction;
};

} // namespace tessary
