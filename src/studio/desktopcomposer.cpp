/*
 * Holds what a message needs besides its text, namely the files waiting in each project and the
 * access switch, and carries out attaching and sending. Attaching runs from the chooser through
 * the private copy and its registration into the list of the project selected at the start.
 * Sending passes a snapshot of that list to the submit function and removes what was accepted. The
 * two flags for these tasks keep them from overlapping, and both tasks check after a wait that the
 * composer still exists. State changes are announced through changed(), and stop being announced
 * after dispose().
 */
#include "studio/desktopcomposer.h"

#include "agent/chatattachmentimport.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "relay/fileexchange.h"
#include "studio/coachhome.h"
#include "studio/composertext.h"
#include "studio/conversationcolumn.h"
#include "studio/desktopattachments.h"
#include "studio/desktopinputsetting.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace tessary {

DesktopComposer::DesktopComposer(CoachHome *hub)
    : QObject(hub)
    , _hub(hub)
    , _chooser(&FileExchange::choose)
{
    // The default submit reaches the hub through a plain pointer, which holds because the hub is
    // this object's parent and destroys it.
    _submit = [hub](bool fullAccess, QList<ChatAttachment> attachments) {
        return hub->conversation()->submit(fullAccess, std::move(attachments));
    };
    // Many getters read the controller through the hub and keep no copy, so a hub change has to be
    // passed on for their readers to ask again.
    connect(hub, &CoachHome::changed, this, &DesktopComposer::changed);
    connect(hub->composer(), &ComposerText::textChanged, this, &DesktopComposer::changed);
    const DesktopInputSetting::Reading reading = DesktopInputSetting::read(controller().profileDirectory);
    _fullAccess = reading.fullAccess;
    if (reading.damaged)
        _failureText = DesktopInputSetting::damagedText();
}

TessaryController &DesktopComposer::controller() const
{
    return *_hub->controller();
}

QString DesktopComposer::projectKey() const
{
    return controller().selectedId.value_or(QStringLiteral("new"));
}

QVariantList DesktopComposer::attachments() const
{
    QVariantList list;
    // value() returns a copy and adds no entry for a project without files, whereas operator[]
    // would insert an empty list.
    for (const ChatAttachment &attachment : _attachments.value(projectKey())) {
        QVariantMap entry;
        entry.insert(QStringLiteral("name"), attachment.name);
        entry.insert(QStringLiteral("path"), attachment.path);
        list.append(entry);
    }
    return list;
}

// Looser than actionsOpen(): the text can still be edited while a file is being attached or the
// project is switching.
bool DesktopComposer::fieldEditable() const
{
    return !controller().busy && !_sending;
}

bool DesktopComposer::actionsOpen() const
{
    return !controller().busy && !controller().switchingProject && !_sending && !_attaching;
}

// Does not look at the text or the files; doSend() quietly returns when there is nothing to send.
bool DesktopComposer::sendEnabled() const
{
    return actionsOpen() && controller().connected && controller().authenticated;
}

QString DesktopComposer::hint() const
{
    return controller().connected ? QStringLiteral("Что поручить помощнику?")
                                  : QStringLiteral("Опишите задачу. Для отправки подключите Codex.");
}

QString DesktopComposer::accessLine() const
{
    return _fullAccess ? QStringLiteral("Полный доступ включён") : QStringLiteral("С подтверждением действий");
}

QString DesktopComposer::switchTooltip() const
{
    return _fullAccess ? QStringLiteral("Полный доступ включён — выключить")
                       : QStringLiteral("Полный доступ выключен — включить");
}

QString DesktopComposer::sendLabel() const
{
    return _sending ? QStringLiteral("Отправляем…") : QStringLiteral("Сделать");
}

// Without a network link or a dictation factory this returns null and tries again on the next
// call. Once made, the same object is returned each time, even after dispose().
QObject *DesktopComposer::voice()
{
    NetworkLink *link = _hub->network();
    // The window's reading aloud ends before the microphone opens.
    if (!_voice && !_disposed && link && _hub->services().dictation) {
        // Called for its effect: it fills _readAloud, whose stopSpeech is handed to the dictation
        // service on the next line.
        readAloud();
        _voice = _hub->services().dictation(link, _readAloud.stopSpeech, this);
    }
    return _voice;
}

const ReadAloud &DesktopComposer::readAloud()
{
    if (!_readAloud.controls && !_disposed && _hub->services().readAloud)
        _readAloud = _hub->services().readAloud(_hub->controller(), this);
    return _readAloud;
}

// The flag is set first, so whatever the call below triggers can no longer create a service or
// announce a change through setFlag() or setFailure().
void DesktopComposer::dispose()
{
    _disposed = true;
    if (_readAloud.dispose)
        _readAloud.dispose();
}

QString DesktopComposer::voiceUnavailableText()
{
    return QStringLiteral("Распознавание сейчас недоступно. Проверьте подключение к устройству с распознаванием речи.");
}

void DesktopComposer::setFailure(const QString &text)
{
    if (_disposed || _failureText == text)
        return;
    _failureText = text;
    Q_EMIT changed();
}

// Takes the member itself by reference, either _attaching or _sending, and signals only on a real
// change. After dispose() the flag keeps its last value.
void DesktopComposer::setFlag(bool &flag, bool value)
{
    if (_disposed || flag == value)
        return;
    flag = value;
    Q_EMIT changed();
}

void DesktopComposer::toggle()
{
    if (!actionsOpen())
        return;
    _fullAccess = !_fullAccess;
    Q_EMIT changed();
    const QString profile = controller().profileDirectory;
    // Without a profile folder there is nowhere to keep the switch, so it holds for this run only
    // and no message is shown.
    if (!QFileInfo(profile).isDir())
        return;
    try {
        // A failure here is worded by tessary::failureText, qualified because the member
        // failureText() hides the free function inside this class.
        DesktopInputSetting::write(profile, _fullAccess);
    } catch (const std::exception &failure) {
        // The switch stays as set for this run; the person learns it was not kept.
        setFailure(QStringLiteral("Настройка доступа не сохранена: ") + tessary::failureText(failure));
    }
}

// Takes the file off the list only; its copy on disk stays. An index outside the list is ignored,
// as the list may have changed since the screen drew it.
void DesktopComposer::removeAttachment(int index)
{
    if (!actionsOpen())
        return;
    QList<ChatAttachment> &list = _attachments[projectKey()];
    if (index < 0 || index >= list.size())
        return;
    list.removeAt(index);
    Q_EMIT changed();
}

void DesktopComposer::attach()
{
    doAttach();
}

// The guards run and the flag is set before the first wait, so a second click finds _attaching
// true and returns.
QCoro::Task<> DesktopComposer::doAttach()
{
    if (_attaching || _sending || controller().busy)
        co_return;
    // The file joins the project selected now, even when the selection changes meanwhile.
    const QString key = projectKey();
    // With four files a fifth may be added; with five the chooser does not even open.
    if (_attachments.value(key).size() >= maxAttachments) {
        setFailure(QStringLiteral("Можно прикрепить до пяти файлов"));
        co_return;
    }
    QPointer<DesktopComposer> self(this);
    const QString profile = controller().profileDirectory;
    // absolutePath() gives the folder that contains the profile: for /data/p1 it is /data. This
    // and the neighbouring values are copied to locals so that the later steps need no member
    // after a wait.
    const QString dataDirectory = QFileInfo(profile).absolutePath();
    const DocumentImporter importer = _hub->services().documentImporter;
    setFlag(_attaching, true);
    setFailure(QString());
    try {
        QCoro::Task<std::optional<QVariantMap>> choosing = _chooser();
        const std::optional<QVariantMap> chosen = co_await choosing;
        // A cancelled choice is not a failure: nothing is added, no text is shown, and only the
        // flag is cleared below.
        if (chosen && self) {
            QCoro::Task<ChatAttachment> copying = DesktopAttachments::copy(
                profile, chosen->value(QStringLiteral("path")).toString(), chosen->value(QStringLiteral("name")).toString());
            const ChatAttachment copy = co_await copying;
            QCoro::Task<ChatAttachment> registering =
                ChatAttachmentImport::registerDocumentAttachment(dataDirectory, copy, importer);
            const ChatAttachment registered = co_await registering;
            if (self && !_disposed) {
                _attachments[key].append(registered);
                Q_EMIT changed();
            }
        }
    } catch (const std::exception &failure) {
        if (self)
            setFailure(QStringLiteral("Не удалось прикрепить файл: ") + tessary::failureText(failure));
    }
    if (self)
        setFlag(_attaching, false);
}

void DesktopComposer::send()
{
    doSend();
}

QCoro::Task<> DesktopComposer::doSend()
{
    if (_sending || _attaching || controller().busy)
        co_return;
    const QString key = projectKey();
    // A copy of the list, so the files handed to submit and those removed afterwards are the same,
    // whatever happens to the list in between.
    const QList<ChatAttachment> sent = _attachments.value(key);
    // Files alone are enough to send, but text of spaces only counts as empty.
    if (_hub->composer()->text().trimmed().isEmpty() && sent.isEmpty())
        co_return;
    QPointer<DesktopComposer> self(this);
    setFlag(_sending, true);
    setFailure(QString());
    try {
        QCoro::Task<bool> submitting = _submit(_fullAccess, sent);
        const bool accepted = co_await submitting;
        // A submit that answers false leaves the files in place for another try and sets no
        // failure text here.
        if (accepted && self && !_disposed) {
            // Only what went out leaves the list: files attached meanwhile stay.
            QList<ChatAttachment> &list = _attachments[key];
            for (const ChatAttachment &attachment : sent) {
                for (int index = 0; index < list.size(); ++index) {
                    // Matched by path, since positions may have shifted and two files can share a
                    // name. The break removes one entry for each file sent.
                    if (list.at(index).path == attachment.path) {
                        list.removeAt(index);
                        break;
                    }
                }
            }
            Q_EMIT changed();
        }
    } catch (const std::exception &failure) {
        if (self)
            setFailure(tessary::failureText(failure));
    }
    if (!self)
        co_return;
    // Comes after the accepted files are removed, so only unsent ones can wait on, and before the
    // flag drops, so the actions stay closed until the list is settled. It runs after a refused or
    // failed send too.
    followNewProject(key);
    setFlag(_sending, false);
}

void DesktopComposer::followNewProject(const QString &key)
{
    // A first send makes the project the files were waiting for; when its task did not
    // start they wait on in that project, where the composer now looks for them.
    const QString now = projectKey();
    // Applies only to a send that began with no project selected and ended with one; a switch
    // between two existing projects leaves both lists alone.
    if (_disposed || key != QLatin1String("new") || now == key || !_attachments.contains(key))
        return;
    _attachments[now].append(_attachments.take(key));
    Q_EMIT changed();
}

} // namespace tessary
