#pragma once

#include "common/json.h"
#include "tools/browserlocalapi.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <memory>

namespace tessary {

// The screen "Отдельный браузер": the owner switches the separate browser on or off, edits
// its allowed sites, opens a page, reads a page's text, looks at a screenshot, closes tabs
// and acknowledges page openings whose outcome is unknown. It refreshes once when it
// opens and when asked; until a refresh has succeeded nothing but the refresh can be used.
class BrowserSettings : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(BrowserSettingsModel)
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY folderChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
    Q_PROPERTY(bool canOpenPage READ canOpenPage NOTIFY changed)
    Q_PROPERTY(bool browserEnabled READ browserEnabled WRITE setBrowserEnabled NOTIFY changed)
    Q_PROPERTY(QString sitesText READ sitesText WRITE setSitesText NOTIFY inputsChanged)
    Q_PROPERTY(QString pageAddress READ pageAddress WRITE setPageAddress NOTIFY inputsChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // While the service is missing: what installing it takes; else "".
    Q_PROPERTY(QString installHint READ installHint NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
    Q_PROPERTY(QStringList unknownIds READ unknownIds NOTIFY changed)
    Q_PROPERTY(QString pageText READ pageText NOTIFY pageRead)
    Q_PROPERTY(QImage screenshot READ screenshot NOTIFY screenshotTaken)
    Q_PROPERTY(QString sitePlaceholder READ sitePlaceholder CONSTANT)
    Q_PROPERTY(QString pagePlaceholder READ pagePlaceholder CONSTANT)

public:
    using Action = std::function<QCoro::Task<>()>;

    explicit BrowserSettings(QObject *parent = nullptr);
    ~BrowserSettings() override;

    QString folder() const { return _folder; }
    void setFolder(const QString &folder);
    bool busy() const { return _busy; }
    bool loaded() const { return _loaded; }
    bool canEdit() const { return _loaded && !_busy; }
    bool canOpenPage() const { return canEdit() && _enabled && _unknown.isEmpty(); }
    bool browserEnabled() const { return _enabled; }
    void setBrowserEnabled(bool on);
    QString sitesText() const { return _sites; }
    void setSitesText(const QString &text);
    QString pageAddress() const { return _address; }
    void setPageAddress(const QString &text);
    QString errorText() const { return _errorText; }
    QString installHint() const;
    QString notice() const { return _notice; }
    QVariantList tabs() const;
    QStringList unknownIds() const { return _unknown; }
    QString pageText() const { return _pageText; }
    QImage screenshot() const { return _screenshot; }
    QString sitePlaceholder() const { return BrowserLocalApi::kExampleSite; }
    QString pagePlaceholder() const { return BrowserLocalApi::kExamplePage; }

    // The allowed sites as they are saved: lines trimmed, empty ones dropped, repeats
    // dropped after their first, in order.
    static QStringList siteList(const QString &text);
    // 24 bytes from the secure source as 48 lower-case hex digits.
    static QString newRequestId();

    static constexpr qint64 kLargestScreenshot = 32 * 1024 * 1024;

    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void save();
    Q_INVOKABLE void openPage();
    // After the owner's "Проверено" in the screen's dialog.
    Q_INVOKABLE void review(const QString &requestId);
    Q_INVOKABLE void read(int tab);
    Q_INVOKABLE void takeScreenshot(int tab);
    Q_INVOKABLE void closeTab(int tab);

    // The screen's one action routine: dropped while the screen is gone or busy.
    void run(Action action);

Q_SIGNALS:
    void folderChanged();
    void changed();
    void inputsChanged();
    // A page's text is there to show in its dialog; a screenshot in its.
    void pageRead();
    void screenshotTaken();
    // An action has ended (for whoever waits on the screen).
    void settled();

private:
    BrowserLocalApi &api();
    QCoro::Task<> drive(Action action);
    QCoro::Task<> doRefresh();
    QCoro::Task<> doSave();
    QCoro::Task<> doOpenPage();
    QCoro::Task<> doReview(QString requestId);
    QCoro::Task<> doRead(Json tabId);
    QCoro::Task<> doScreenshot(Json tabId);
    QCoro::Task<> doCloseTab(Json tabId);
    Json tabId(int tab) const;

    QString _folder;
    std::unique_ptr<BrowserLocalApi> _api;
    bool _shown = false;
    bool _busy = false;
    bool _loaded = false;
    bool _enabled = false;
    QString _sites;
    QString _address;
    QString _errorText;
    QString _notice;
    Json _tabs = Json::array();
    QStringList _unknown;
    QString _pageText;
    QImage _screenshot;
};

} // namespace tessary
