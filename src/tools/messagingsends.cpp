// The messaging console's send section and outbox: a draft made by hand, with a file
// handed to the service first, and the sends that wait for the person's confirmation.
#include "tools/messagingsettings.h"

#include "common/failure.h"
#include "common/failurekinds.h"
#include "tools/boundedfileread.h"

#include <QFileInfo>
#include <QPointer>

namespace tessary {

namespace {

// A state not named here, or a missing one, reads as a send in progress.
QString stateLine(const Json &state)
{
    if (state == Json("sent"))
        return QStringLiteral("Мессенджер принял отправку. Прочтение получателем не подтверждено.");
    if (state == Json("unknown"))
        return QStringLiteral("Результат неизвестен. Автоматического повтора нет.");
    if (state == Json("needs_confirmation"))
        return QStringLiteral("Ожидает вашего подтверждения");
    return QStringLiteral("Отправка выполняется");
}

// The file line of an item: none without an attachment id.
QString fileLine(const Json &item, const Json &payload)
{
    const QString attachmentId = jsonValueText(jsonMember(payload, "attachment_id"));
    if (attachmentId.isEmpty())
        return {};
    const QString name = jsonValueText(jsonMember(item, "attachment_name"));
    // The id stands in only when the name is null; an empty name is shown as empty.
    return QStringLiteral("Файл: ") + (jsonMember(item, "attachment_name").is_null() ? attachmentId : name);
}

} // namespace

QString MessagingSettings::attachmentName() const
{
    return _attachment ? jsonValueText(jsonMember(*_attachment, "name")) : QString();
}

void MessagingSettings::applyOutbox(const Json &answer)
{
    _outbox = Json::array();
    qsizetype listed = 0;
    for (const Json &item : jsonList(answer, "items")) {
        if (!item.is_object())
            continue;
        // Counting goes on past the limit: if kOutboxKept were 3 and the answer held 5 objects, 3
        // would be kept and listed would be 5, which is what makes the omitted note appear.
        if (++listed <= kOutboxKept)
            _outbox.push_back(item);
    }
    rebuildOutbox(listed);
}

// Cards follow _outbox one to one, since confirm() uses a card's row as an index into _outbox.
void MessagingSettings::rebuildOutbox(qsizetype listed)
{
    std::vector<MessagingOutboxModel::Row> rows;
    rows.reserve(_outbox.size());
    for (const Json &item : _outbox) {
        const Json payload = jsonObject(item, "payload");
        const Json state = jsonMember(item, "state");
        MessagingOutboxModel::Row row;
        row.route = jsonValueText(jsonMember(payload, "account")) + QStringLiteral(" → ")
                    + jsonValueText(jsonMember(payload, "recipient_id"));
        row.message = jsonValueText(jsonMember(payload, "text"));
        row.file = fileLine(item, payload);
        row.stateLine = stateLine(state);
        row.confirmable = state == Json("needs_confirmation");
        rows.push_back(std::move(row));
    }
    _outboxCards.show(std::move(rows), listed);
}

void MessagingSettings::chooseFile()
{
    run([this] { return doChooseFile(); });
}

QCoro::Task<> MessagingSettings::doChooseFile()
{
    QPointer<MessagingSettings> self(this);
    std::optional<QString> path;
    try {
        path = co_await _chooseFile();
    } catch (const Failure &) {
        // A known failure keeps its own sentence; anything else is reported as the file dialog not
        // opening.
        throw;
    } catch (...) {
        throw PlatformFailure(QStringLiteral("Не удалось открыть выбор файла. Установите zenity"));
    }
    // No path means that nothing was chosen, which ends the action without an error.
    if (!self || !path)
        co_return;
    BoundedFileRead::Texts texts;
    texts.tooLarge = QStringLiteral("Файл превышает 25 МиБ");
    texts.unreadable = QStringLiteral("Не удалось прочитать выбранный файл");
    const QByteArray bytes = co_await BoundedFileRead::read(*path, kLargestAttachment, texts);
    if (!self)
        co_return;
    const QString name = QFileInfo(*path).fileName();
    const Json answer = co_await api().request(
        QStringLiteral("/api/attachments?name=") + MessagingLocalApi::queryValue(name), "POST", std::nullopt, bytes);
    if (!self || !_shown)
        co_return;
    // The file is handed over before any draft exists; the draft later carries only the id found
    // in this answer.
    _attachment = answer;
    Q_EMIT changed();
}

void MessagingSettings::dropAttachment()
{
    if (_busy || !_attachment)
        return;
    // Only the local record is forgotten; the service is not called.
    _attachment.reset();
    Q_EMIT changed();
}

void MessagingSettings::prepareSend()
{
    if (canSend())
        run([this] { return doPrepareSend(); });
}

QCoro::Task<> MessagingSettings::doPrepareSend()
{
    QPointer<MessagingSettings> self(this);
    // The draft names the revision of the saved permissions, so edits that exist only on screen
    // must be saved first. The throw reaches drive(), which shows the sentence.
    if (_unsaved)
        throw FormatFailure(QStringLiteral("Сначала сохраните разрешения"));
    Json draft = Json::object();
    draft["account"] = toStd(_provider);
    draft["recipient_id"] = *_selected;
    draft["text"] = toStd(_message);
    draft["attachment_id"] = _attachment ? jsonMember(*_attachment, "id") : Json("");
    draft["permission_revision"] = jsonMember(account(), "revision");
    co_await api().request(QStringLiteral("/api/drafts"), "POST", draft);
    if (!self)
        co_return;
    // Reached only when the service took the draft. If the request throws, the text and the
    // attachment stay for another try.
    setMessage(QString());
    _attachment.reset();
    Q_EMIT changed();
    co_await refresh();
}

void MessagingSettings::confirm(int index)
{
    if (_busy || index < 0 || index >= int(_outbox.size()))
        return;
    // The id is taken at the moment of the click, so the confirmation stays tied to that send even
    // if the rows are replaced later.
    run([this, id = jsonMember(_outbox[size_t(index)], "id")] { return doConfirm(id); });
}

QCoro::Task<> MessagingSettings::doConfirm(Json itemId)
{
    QPointer<MessagingSettings> self(this);
    co_await api().request(MessagingLocalApi::confirmPath(itemId), "POST");
    if (self)
        co_await refresh();
}

} // namespace tessary
