#include "studio/conversationmessages.h"

#include "agent/tessarycontroller.h"

namespace tessary {

namespace {

QString textMember(const Json &message, const char *key)
{
    if (!message.is_object() || !message.contains(key) || !message[key].is_string())
        return {};
    return fromStd(message[key].get<std::string>());
}

} // namespace

ConversationMessages::ConversationMessages(TessaryController *controller, QObject *parent)
    : QAbstractListModel(parent)
    , _controller(controller)
{
    connect(controller, &TessaryController::changed, this, &ConversationMessages::sync);
    sync();
}

int ConversationMessages::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

const Json &ConversationMessages::messageAt(int row) const
{
    return _messages[_messages.size() - 1 - std::size_t(row)];
}

bool ConversationMessages::isWork(const Json &message)
{
    const QString phase = textMember(message, "phase");
    return textMember(message, "role") == QLatin1String("assistant")
           && (phase == QLatin1String("commentary") || phase == QLatin1String("partial_answer"));
}

QVariant ConversationMessages::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Json &message = messageAt(index.row());
    const int position = count() - 1 - index.row();
    switch (role) {
    case TextRole: {
        const Json text = message.is_object() && message.contains("text") ? message["text"] : Json();
        if (text.is_string())
            return fromStd(text.get<std::string>());
        return text.is_null() ? QString() : fromStd(text.dump());
    }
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
    _messages = messages;
    _workCount = countWork(_messages);
    endResetModel();
    Q_EMIT countChanged();
}

void ConversationMessages::sync()
{
    if (!_controller)
        return;
    const auto selected = _controller->project();
    const std::optional<QString> project = selected ? std::optional<QString>(selected->id) : std::nullopt;
    static const Json none = Json::array();
    const Json &messages = selected && selected->messages.is_array() ? selected->messages : none;
    const bool hadWork = hasWork();
    if (project != _project || messages.size() < _messages.size()) {
        reset(project, messages);
    } else {
        follow(messages);
    }
    if (hadWork != hasWork())
        Q_EMIT workChanged();
}

void ConversationMessages::follow(const Json &messages)
{
    // The same project: rows that still hold their message stay, changed ones are
    // redrawn, and messages added at the end are inserted at the top of the list.
    const std::size_t kept = _messages.size();
    for (std::size_t position = 0; position < kept; ++position) {
        if (_messages[position] == messages[position])
            continue;
        _workCount += (isWork(messages[position]) ? 1 : 0) - (isWork(_messages[position]) ? 1 : 0);
        _messages[position] = messages[position];
        const QModelIndex changed = index(rowOf(position));
        Q_EMIT dataChanged(changed, changed);
    }
    if (messages.size() == kept)
        return;
    const int added = int(messages.size() - kept);
    beginInsertRows(QModelIndex(), 0, added - 1);
    for (std::size_t position = kept; position < messages.size(); ++position) {
        _messages.push_back(messages[position]);
        _workCount += isWork(messages[position]) ? 1 : 0;
    }
    endInsertRows();
    Q_EMIT countChanged();
}

} // namespace tessary
