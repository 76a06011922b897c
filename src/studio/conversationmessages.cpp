#include "studio/conversationmessages.h"

#include <algorithm>
#include <utility>

namespace tessary {

namespace {

QString textMember(const Json &message, const char *key)
{
    if (!message.is_object() || !message.contains(key) || !message[key].is_string())
        return {};
    return fromStd(message[key].get<std::string>());
}

const std::string *stringText(const Json &message)
{
    if (!message.is_object())
        return nullptr;
    const auto found = message.find("text");
    return found != message.end() && found->is_string() ? &found->get_ref<const std::string &>() : nullptr;
}

// Whether two messages agree in everything but their text, without copying either.
bool sameBesidesText(const Json &a, const Json &b)
{
    if (!a.is_object() || !b.is_object() || a.size() != b.size())
        return false;
    for (auto entry = a.begin(); entry != a.end(); ++entry) {
        if (entry.key() == "text")
            continue;
        const auto other = b.find(entry.key());
        if (other == b.end() || *other != entry.value())
            return false;
    }
    return b.contains("text") == a.contains("text");
}

// The message with its string text emptied, its members in their order.
Json withoutText(const Json &message)
{
    if (!stringText(message))
        return message;
    Json kept = Json::object();
    for (auto entry = message.begin(); entry != message.end(); ++entry)
        kept[entry.key()] = entry.key() == "text" ? Json(std::string()) : entry.value();
    return kept;
}

} // namespace

ConversationMessages::ConversationMessages(TessaryController *controller, QObject *parent)
    : QAbstractListModel(parent)
    , _controller(controller)
{
    _textDue.setSingleShot(true);
    connect(&_textDue, &QTimer::timeout, this, &ConversationMessages::sync);
    connect(controller, &TessaryController::changed, this, &ConversationMessages::sync);
    sync();
}

int ConversationMessages::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : totalParts();
}

ConversationMessages::RowPlace ConversationMessages::placeOf(int row) const
{
    const qsizetype part = totalParts() - 1 - row;
    const auto after = std::upper_bound(_firstPart.begin(), _firstPart.end(), part);
    const std::size_t position = std::size_t(after - _firstPart.begin()) - 1;
    return {position, part - _firstPart[position]};
}

int ConversationMessages::rowOf(std::size_t position, qsizetype part) const
{
    return int(totalParts() - 1 - (_firstPart[position] + part));
}

bool ConversationMessages::isWork(const Json &message)
{
    const QString phase = textMember(message, "phase");
    return textMember(message, "role") == QLatin1String("assistant")
           && (phase == QLatin1String("commentary") || phase == QLatin1String("partial_answer"));
}

QString ConversationMessages::textOf(const Json &message)
{
    const Json text = message.is_object() && message.contains("text") ? message["text"] : Json();
    if (text.is_string())
        return fromStd(text.get_ref<const std::string &>());
    return text.is_null() ? QString() : fromStd(text.dump());
}

QVariant ConversationMessages::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const RowPlace place = placeOf(index.row());
    const Json &message = _messages[place.position];
    const int position = int(place.position);
    switch (role) {
    case TextRole:
        return _parts[place.position].part(place.part);
    case IsUserRole:
        return textMember(message, "role") == QLatin1String("user");
    case PhaseRole:
        return message.is_object() && message.contains("phase") && message["phase"].is_string()
                   ? QVariant(textMember(message, "phase"))
                   : QVariant();
    case StreamingRole:
        return message.is_object() && message.contains("streaming") && message["streaming"] == Json(true);
    case ItemIdRole:
        return textMember(message, "itemId");
    case PositionRole:
        return position;
    case MessageKeyRole: {
        const QString itemId = textMember(message, "itemId");
        return itemId.isEmpty() ? QString::number(position) : itemId;
    }
    case IsWorkRole:
        return isWork(message);
    case PartRole:
        return int(place.part);
    case LastPartRole:
        return place.part == _parts[place.position].count() - 1;
    default:
        return {};
    }
}

QHash<int, QByteArray> ConversationMessages::roleNames() const
{
    return {
        {TextRole, "text"},
        {IsUserRole, "isUser"},
        {PhaseRole, "phase"},
        {StreamingRole, "streaming"},
        {ItemIdRole, "itemId"},
        {PositionRole, "position"},
        {MessageKeyRole, "messageKey"},
        {IsWorkRole, "isWork"},
        {PartRole, "part"},
        {LastPartRole, "lastPart"},
    };
}

int ConversationMessages::countWork(const Json &messages)
{
    int work = 0;
    for (const Json &message : messages)
        work += isWork(message) ? 1 : 0;
    return work;
}

void ConversationMessages::reset(const std::optional<QString> &project, const Json &messages)
{
    beginResetModel();
    _project = project;
    _messages = Json::array();
    _textBytes.clear();
    _workCount = countWork(messages);
    _parts.clear();
    _firstPart.clear();
    qsizetype first = 0;
    for (const Json &message : messages) {
        _messages.push_back(Json());
        _textBytes.emplace_back();
        keep(_messages.size() - 1, message);
        _parts.emplace_back().reset(textOf(message));
        _firstPart.push_back(first);
        first += _parts.back().count();
    }
    _total = first;
    endResetModel();
    Q_EMIT countChanged();
}

void ConversationMessages::sync()
{
    if (!_controller)
        return;
    // Only text grew: drawn with the text that follows it, unless the last redraw is long
    // enough ago. When the wait ends, the text is taken by comparing, as the notice that
    // told of it is gone; any other change is drawn at once.
    const auto selected = _controller->project();
    const std::optional<QString> project = selected ? std::optional<QString>(selected->id) : std::nullopt;
    static const Json none = Json::array();
    const Json &messages = selected && selected->messages.is_array() ? selected->messages : none;
    if (_controller->streamedText() && _lastSync.isValid() && _lastSync.elapsed() < textInterval.count()) {
        wait(*_controller->streamedText(), messages);
        if (!_textDue.isActive())
            _textDue.start(int(textInterval.count() - _lastSync.elapsed()));
        return;
    }
    _textDue.stop();
    _lastSync.start();
    const std::optional<TessaryController::StreamedText> appended = appendedSinceSync(messages);
    const bool hadWork = hasWork();
    if (project != _project || messages.size() < _messages.size()) {
        reset(project, messages);
    } else if (!appendStreamed(messages, appended)) {
        follow(messages);
    }
    if (hadWork != hasWork())
        Q_EMIT workChanged();
}

// A notice let pass: the text it tells of is taken at the next redraw, from where the
// notices before it began, as long as each begins within the text the last one reached (a
// text that shrank between them was a change of its own, drawn at once).
void ConversationMessages::wait(const TessaryController::StreamedText &streamed, const Json &messages)
{
    const std::string *text = streamed.position < messages.size() ? stringText(messages[streamed.position]) : nullptr;
    if (!_waiting) {
        _waiting = Waiting{streamed.projectId, streamed.position, streamed.fromByte, 0, text != nullptr};
    } else {
        _waiting->unbroken = _waiting->unbroken && text && _waiting->projectId == streamed.projectId
                             && _waiting->position == streamed.position && streamed.fromByte <= _waiting->upToByte;
    }
    if (text)
        _waiting->upToByte = text->size();
}

// The controller's word, over the notices let pass and the one in hand, that only one
// message's text grew since the last redraw; none when they do not join up.
std::optional<TessaryController::StreamedText> ConversationMessages::appendedSinceSync(const Json &messages)
{
    const std::optional<Waiting> waiting = std::exchange(_waiting, std::nullopt);
    const auto streamed = _controller->streamedText();
    if (!waiting)
        return streamed;
    if (!waiting->unbroken || waiting->position >= messages.size())
        return std::nullopt;
    if (streamed) {
        if (streamed->projectId != waiting->projectId || streamed->position != waiting->position
            || streamed->fromByte > waiting->upToByte)
            return std::nullopt;
    } else {
        const std::string *text = stringText(messages[waiting->position]);
        if (!text || text->size() != waiting->upToByte)
            return std::nullopt;
    }
    return TessaryController::StreamedText{waiting->projectId, waiting->position, waiting->fromByte};
}

// The controller's word that only one message's text grew since the last redraw: the new
// text is taken without comparing the conversation. Checked against what this list last
// took, so a notice it did not see makes it compare after all.
bool ConversationMessages::appendStreamed(const Json &messages,
                                          const std::optional<TessaryController::StreamedText> &streamed)
{
    if (!streamed || !_project || streamed->projectId != *_project || messages.size() != _messages.size()
        || streamed->position >= messages.size())
        return false;
    const std::optional<std::size_t> own = _textBytes[streamed->position];
    const std::string *theirs = stringText(messages[streamed->position]);
    // A redraw between two notices took part of the text the second tells of: all the
    // text from where it begins was only appended, this list's part of it included.
    if (!own || !theirs || *own < streamed->fromByte || theirs->size() < *own)
        return false;
    grow(streamed->position, *own, messages[streamed->position], false);
    return true;
}

void ConversationMessages::follow(const Json &messages)
{
    // The same project: rows that still hold their message stay, changed ones are
    // redrawn, and messages added at the end are inserted at the bottom of the list.
    const std::size_t kept = _messages.size();
    for (std::size_t position = 0; position < kept; ++position)
        update(position, messages[position]);
    if (messages.size() == kept)
        return;
    for (std::size_t position = kept; position < messages.size(); ++position)
        appendMessage(messages[position]);
    Q_EMIT countChanged();
}

void ConversationMessages::update(std::size_t position, const Json &message)
{
    const Json &own = _messages[position];
    const std::optional<std::size_t> ownBytes = _textBytes[position];
    const std::string *newText = stringText(message);
    if (ownBytes && newText && _parts[position].opens(*newText, *ownBytes)) {
        const bool sameRest = sameBesidesText(own, message);
        if (!sameRest || newText->size() > *ownBytes)
            grow(position, *ownBytes, message, !sameRest);
        return;
    }
    // A text that is no string is held as it came, and compared so.
    if (!ownBytes && !newText && own == message)
        return;
    _workCount += (isWork(message) ? 1 : 0) - (isWork(own) ? 1 : 0);
    keep(position, message);
    MessageParts parts;
    parts.reset(textOf(message));
    replaceParts(position, std::move(parts));
}

void ConversationMessages::keep(std::size_t position, const Json &message)
{
    const std::string *text = stringText(message);
    _messages[position] = withoutText(message);
    _textBytes[position] = text ? std::optional<std::size_t>(text->size()) : std::nullopt;
}

void ConversationMessages::grow(std::size_t position, std::size_t fromByte, const Json &message, bool otherRoles)
{
    const std::string &theirs = *stringText(message);
    const QString more = QString::fromUtf8(theirs.data() + fromByte, qsizetype(theirs.size() - fromByte));
    if (otherRoles) {
        _workCount += (isWork(message) ? 1 : 0) - (isWork(_messages[position]) ? 1 : 0);
        _messages[position] = withoutText(message);
    }
    _textBytes[position] = theirs.size();
    MessageParts &parts = _parts[position];
    const qsizetype before = parts.count();
    parts.append(more);
    const qsizetype added = parts.count() - before;
    if (added > 0) {
        // Rows run newest first: the new parts go below the message's earlier ones.
        const int first = int(_total - (_firstPart[position] + before));
        beginInsertRows(QModelIndex(), first, first + int(added) - 1);
        for (std::size_t later = position + 1; later < _firstPart.size(); ++later)
            _firstPart[later] += added;
        _total += added;
        endInsertRows();
    }
    // The part that was open has grown, and may have closed; new parts were drawn as made.
    const int oldest = rowOf(position, otherRoles ? 0 : before - 1);
    const int newest = otherRoles ? rowOf(position, parts.count() - 1) : oldest;
    // Only the text moved: the list then reads that part's text again, and nothing else.
    Q_EMIT dataChanged(index(newest), index(oldest),
                       otherRoles ? QList<int>() : QList<int>{TextRole, LastPartRole});
}

void ConversationMessages::replaceParts(std::size_t position, MessageParts parts)
{
    const qsizetype had = _parts[position].count();
    const qsizetype has = parts.count();
    const int total = totalParts();
    const int base = int(_firstPart[position]);
    const auto shift = [&] {
        for (std::size_t later = position + 1; later < _firstPart.size(); ++later)
            _firstPart[later] += has - had;
        _total += has - had;
    };
    if (has > had) {
        const int first = total - base - int(had);
        beginInsertRows(QModelIndex(), first, first + int(has - had) - 1);
        _parts[position] = std::move(parts);
        shift();
        endInsertRows();
    } else if (has < had) {
        beginRemoveRows(QModelIndex(), total - base - int(had), total - base - int(has) - 1);
        _parts[position] = std::move(parts);
        shift();
        endRemoveRows();
    } else {
        _parts[position] = std::move(parts);
    }
    Q_EMIT dataChanged(index(rowOf(position, has - 1)), index(rowOf(position, 0)));
}

void ConversationMessages::appendMessage(const Json &message)
{
    MessageParts parts;
    parts.reset(textOf(message));
    const qsizetype count = parts.count();
    beginInsertRows(QModelIndex(), 0, int(count) - 1);
    _messages.push_back(Json());
    _textBytes.emplace_back();
    keep(_messages.size() - 1, message);
    _parts.push_back(std::move(parts));
    _firstPart.push_back(_total);
    _total += count;
    _workCount += isWork(message) ? 1 : 0;
    endInsertRows();
}

} // namespace tessary
