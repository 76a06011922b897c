#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>

namespace tessary {

// The console's stop control for the running job of the chosen folder. A stop is sent at
// most once per job: when its answer is lost the control turns into a check that only
// refreshes, until it is given another job.
class PhoneTaskStop : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("held by the console's conversation screen")
    Q_PROPERTY(QString jobId READ jobId NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
    Q_PROPERTY(bool canPress READ canPress NOTIFY changed)
public:
    using Stop = std::function<QCoro::Task<>(QString jobId)>;
    using Refresh = std::function<QCoro::Task<>()>;

    PhoneTaskStop(Stop onStop, Refresh onRefresh, QObject *parent = nullptr);

    QString jobId() const { return _jobId; }
    bool enabled() const { return _enabled; }
    QString phase() const { return _phase; }
    QString label() const;
    QString tooltip() const;
    bool canPress() const;

    // An empty id: no job the console may stop. Another id starts afresh in "ready".
    void setJobId(const QString &jobId);
    void setEnabled(bool enabled);
    // The control left the screen: a stop still under way changes nothing any more.
    void hide();

    QCoro::Task<> pressed();
    Q_INVOKABLE void press();

Q_SIGNALS:
    void changed();

private:
    void setPhase(const QString &phase);
    QCoro::Task<> refreshQuietly();

    Stop _onStop;
    Refresh _onRefresh;
    QString _jobId;
    bool _enabled = false;
    bool _shown = true;
    QString _phase = QStringLiteral("ready");
};

} // namespace tessary
