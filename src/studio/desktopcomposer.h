#pragma once

#include "agent/chatattachment.h"
#include "studio/coachservices.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tessary {

class CoachHome;
class TessaryController;

// The studio's message composer: the shared text, files attached per project, the
// full-access switch kept in "desktop-input.json", and the send that hands text and
// files to the hub's submit. It lives as long as the hub, so its attachments and switch
// outlive every rebuild of the screen.
class DesktopComposer : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the studio hub")
    Q_PROPERTY(bool fullAccess READ fullAccess NOTIFY changed)
    Q_PROPERTY(bool attaching READ attaching NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    // The current project's files: each {"name", "path"}.
    Q_PROPERTY(QVariantList attachments READ attachments NOTIFY changed)
    Q_PROPERTY(bool fieldEditable READ fieldEditable NOTIFY changed)
    Q_PROPERTY(bool actionsOpen READ actionsOpen NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString accessLine READ accessLine NOTIFY changed)
    Q_PROPERTY(QString switchTooltip READ switchTooltip NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(QString attachTooltip READ attachTooltip CONSTANT)
    Q_PROPERTY(QString voiceUnavailableText READ voiceUnavailableText CONSTANT)
    // The dictation service, made on first use once the hub has its link; none without one.
    Q_PROPERTY(QObject *voice READ voice NOTIFY changed)
    // The read-aloud menu over this window's player, made on first use; none without one.
    Q_PROPERTY(QObject *speechControls READ speechControls NOTIFY changed)
    // The dictation control's identity: another project gets a new control.
    Q_PROPERTY(QString voiceKey READ voiceKey NOTIFY changed)

public:
    // The file the person chose ({"path", "name"}), or none when they cancelled.
    using Chooser = std::function<QCoro::Task<std::optional<QVariantMap>>()>;
    using Submit = std::function<QCoro::Task<bool>(bool fullAccess, QList<ChatAttachment> attachments)>;

    // Reads the full-access switch at once, as the composer opens.
    explicit DesktopComposer(CoachHome *hub);

    bool fullAccess() const { return _fullAccess; }
    bool attaching() const { return _attaching; }
    bool sending() const { return _sending; }
    QString failureText() const { return _failureText; }
    QVariantList attachments() const;
    QList<ChatAttachment> attachmentsOf(const QString &projectKey) const { return _attachments.value(projectKey); }
    bool fieldEditable() const;
    bool actionsOpen() const;
    bool sendEnabled() const;
    QString hint() const;
    QString accessLine() const;
    QString switchTooltip() const;
    QString sendLabel() const;
    static QString attachTooltip() { return QStringLiteral("Прикрепить файл"); }
    static QString voiceUnavailableText();
    // The selected project's id, or "new" while none is selected.
    QString projectKey() const;
    QObject *voice();
    QObject *speechControls() { return readAloud().controls; }
    QString voiceKey() const { return QStringLiteral("desktop-voice-") + projectKey(); }

    void setChooser(Chooser chooser) { _chooser = std::move(chooser); }
    void setSubmit(Submit submit) { _submit = std::move(submit); }
    // Ends reading aloud; the window is closing.
    void dispose();

    Q_INVOKABLE void attach();
    Q_INVOKABLE void send();
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void removeAttachment(int index);

    QCoro::Task<> doAttach();
    QCoro::Task<> doSend();

    static constexpr int maxAttachments = 5;

Q_SIGNALS:
    void changed();

private:
    // This window's reading aloud, made on first use.
    const ReadAloud &readAloud();
    void setFailure(const QString &text);
    void followNewProject(const QString &key);
    void setFlag(bool &flag, bool value);
    TessaryController &controller() const;

    CoachHome *_hub;
    Chooser _chooser;
    Submit _submit;
    bool _fullAccess = true;
    bool _attaching = false;
    bool _sending = false;
    bool _disposed = false;
    QString _failureText;
    QHash<QString, QList<ChatAttachment>> _attachments;
    QObject *_voice = nullptr;
    ReadAloud _readAloud;
};

} // namespace tessary
