#pragma once

#include "studio/desktopstartupchoice.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tessary {

// The state of the first-run window: the language step, then the choice between the
// assistant and the remote console. Start-up supplies the handler that stores the choice.
class DesktopFirstRun : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by start-up with its choice handler")
    Q_PROPERTY(int step READ step NOTIFY changed)
    Q_PROPERTY(bool console READ console WRITE setConsole NOTIFY changed)
    Q_PROPERTY(bool fullAccess READ fullAccess WRITE setFullAccess NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString submitText READ submitText NOTIFY changed)
public:
    using ChoiceHandler = std::function<QCoro::Task<>(DesktopStartupChoice)>;

    explicit DesktopFirstRun(ChoiceHandler onChoice, QObject *parent = nullptr);

    int step() const { return _step; }
    bool console() const { return _console; }
    bool fullAccess() const { return _fullAccess; }
    bool busy() const { return _busy; }
    QString error() const { return _error; }
    QString submitText() const;

    void setConsole(bool console);
    void setFullAccess(bool fullAccess);
    // The choice the confirm button would make now.
    DesktopStartupChoice choice() const;

    Q_INVOKABLE void continueInRussian();
    Q_INVOKABLE void back();
    Q_INVOKABLE void submit();

    static QString failureSentence();

Q_SIGNALS:
    void changed();
    // The handler accepted the choice; the window stays busy until start-up replaces it.
    void chosen();

private:
    QCoro::Task<> doSubmit();

    ChoiceHandler _onChoice;
    int _step = 0;
    bool _console = false;
    bool _fullAccess = false;
    bool _busy = false;
    QString _error;
};

} // namespace tessary
