#include "console/vscodechats.h"

#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/isotime.h"
#include "common/jsonvariant.h"
#include "console/relayvalues.h"

#include <QDateTime>
#include <QPointer>
#include <QQmlEngine>

#include <cmath>
#include <map>
#include <vector>

namespace tessary {

namespace {

const QString kCatalogFailed = QStringLiteral("Не удалось обновить полный каталог. Повторите подключение.");
const QString kSourceGone = QStringLiteral("Источник чата изменился. Откройте его заново.");

QString lastMessageText(const Json &entry)
{
    const Json messages = jsonMember(entry, "messages");
    if (!messages.is_array() || messages.empty())
        return {};
    return jsonValueText(jsonMember(messages.back(), "text"));
}

} // namespace

VscodeChats::VscodeChats(VscodeHistoryReader::OpenSource openSource, VscodeHistoryReader::OnContinue onContinue,
                         OnClose onClose, LoadCatalog loadCatalog, QObject *parent)
    : QObject(parent)
    , _openSource(std::move(openSource))
    , _onContinue(std::move(onContinue))
    , _onClose(std::move(onClose))
    , _loadCatalog(std::move(loadCatalog))
{
    connect(&_timer, &QTimer::timeout, this, [this] { refreshCatalog(); });
}

VscodeChats::~VscodeChats()
{
    dispose();
}

void VscodeChats::redraw()
{
    if (!_disposed)
        Q_EMIT changed();
}

void VscodeChats::start()
{
    if (_started || _disposed || !_loadCatalog)
        return;
    _started = true;
    refreshCatalog();
    _timer.start(_refreshMs);
}

void VscodeChats::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    _timer.stop();
}

void VscodeChats::refreshCatalogNow()
{
    refreshCatalog();
}

QCoro::Task<> VscodeChats::refreshCatalog()
{
    if (_refreshing || !_loadCatalog || _disposed)
        co_return;
    // No redraw yet: the progress line shows only when something else redraws meanwhile.
    _refreshing = true;
    QPointer<VscodeChats> self(this);
    try {
        LoadCatalog load = _loadCatalog;
        QCoro::Task<Json> loading = load();
        const Json catalog = co_await loading;
        if (!self)
            co_return;
        if (!_disposed) {
            _catalog = catalog.is_array() ? catalog : Json::array();
            _error.reset();
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        if (!_disposed)
            _error = kCatalogFailed;
    }
    _refreshing = false;
    redraw();
}

void VscodeChats::setSnapshot(Json snapshot)
{
    _snapshot = snapshot.is_object() ? std::move(snapshot) : Json::object();
    redraw();
}

QVariantMap VscodeChats::snapshotMap() const
{
    return jsonToVariant(_snapshot).toMap();
}

void VscodeChats::setSnapshotMap(const QVariantMap &snapshot)
{
    setSnapshot(relayvalues::fromVariant(snapshot));
}

void VscodeChats::setSearch(const QString &search)
{
    if (_search == search)
        return;
    _search = search;
    redraw();
}

void VscodeChats::clearSearch()
{
    setSearch(QString());
}

QString VscodeChats::query() const
{
    return _search.trimmed().toLower();
}

Json VscodeChats::entries() const
{
    std::vector<QString> order;
    std::map<QString, Json> byKey;
    const Json own = jsonMember(_snapshot, "vscode_chats");
    if (own.is_array()) {
        for (const Json &chat : own) {
            if (!chat.is_object())
                continue;
            const QString key = jsonValueText(jsonMember(chat, "id"));
            if (!byKey.count(key))
                order.push_back(key);
            byKey[key] = chat;
        }
    }
    for (const Json &chat : _catalog) {
        if (!chat.is_object())
            continue;
        const QString key = jsonValueText(jsonMember(chat, "id"));
        Json merged = byKey.count(key) ? byKey[key] : Json::object();
        for (const auto &[name, value] : chat.items())
            merged[name] = value;
        if (!byKey.count(key))
            order.push_back(key);
        byKey[key] = std::move(merged);
    }
    Json list = Json::array();
    for (const QString &key : order)
        list.push_back(byKey[key]);
    return list;
}

Json VscodeChats::matching() const
{
    const QString wanted = query();
    Json shown = Json::array();
    for (const Json &entry : entries()) {
        QStringList words{jsonValueText(jsonMember(entry, "name"))};
        const Json messages = jsonMember(entry, "messages");
        if (messages.is_array()) {
            for (const Json &message : messages)
                words.append(jsonValueText(jsonMember(message, "text")));
        }
        if (wanted.isEmpty() || words.join(QLatin1Char(' ')).toLower().contains(wanted))
            shown.push_back(entry);
    }
    return shown;
}

QString VscodeChats::chatTime(const Json &value)
{
    QDateTime time;
    if (value.is_number()) {
        const double millis = std::round(value.get<double>() * 1000.0);
        if (!std::isfinite(millis) || std::fabs(millis) > 8.64e15)
            return {};
        time = QDateTime::fromMSecsSinceEpoch(qint64(millis), Qt::UTC);
    } else {
        const std::optional<QDateTime> parsed = parseIsoTime(jsonValueText(value));
        if (!parsed)
            return {};
        time = *parsed;
    }
    if (!time.isValid())
        return {};
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy · HH:mm"));
}

QString VscodeChats::statusWord(const Json &status)
{
    if (status == Json("completed"))
        return QStringLiteral("завершён");
    if (status == Json("interrupted"))
        return QStringLiteral("прерван");
    if (status == Json("failed"))
        return QStringLiteral("ошибка");
    if (status == Json("inProgress"))
        return QStringLiteral("был в работе");
    return QStringLiteral("нет данных");
}

QString VscodeChats::checkedText() const
{
    const Json checked = jsonMember(_snapshot, "vscode_checked_at");
    if (checked.is_null())
        return {};
    return QStringLiteral("Данные проверены: ") + chatTime(checked);
}

QString VscodeChats::snapshotError() const
{
    return jsonValueText(jsonMember(_snapshot, "vscode_error"));
}

QString VscodeChats::emptyText() const
{
    if (entries().empty())
        return QStringLiteral("Нет доступных чатов VS Code. Подключите Codex на компьютере и обновите список.");
    if (matching().empty())
        return QStringLiteral("По этому запросу чатов нет.");
    return {};
}

QVariantList VscodeChats::chats() const
{
    QVariantList list;
    for (const Json &entry : matching()) {
        QVariantMap card;
        card.insert(QStringLiteral("name"), jsonValueText(jsonMember(entry, "name")));
        card.insert(QStringLiteral("archivedText"),
                    jsonMember(entry, "archived") == Json(true) ? QStringLiteral("Архивный чат") : QString());
        card.insert(QStringLiteral("lastText"), lastMessageText(entry));
        card.insert(QStringLiteral("statusText"),
                    QStringLiteral("Последний записанный ход: ") + statusWord(jsonMember(entry, "last_turn_status")));
        card.insert(QStringLiteral("timeText"), chatTime(jsonMember(entry, "updated_at")));
        card.insert(QStringLiteral("entry"), jsonToVariant(entry));
        list.append(card);
    }
    return list;
}

QCoro::Task<bool> VscodeChats::continueFromList(QPointer<VscodeChats> list, Json entry)
{
    if (!list || list->_disposed || !list->_onContinue)
        throw FormatFailure(kSourceGone);
    VscodeHistoryReader::OnContinue onContinue = list->_onContinue;
    QCoro::Task<bool> continuing = onContinue(std::move(entry));
    co_return co_await continuing;
}

VscodeHistoryReader *VscodeChats::openChat(int index)
{
    const Json shown = matching();
    if (_disposed || index < 0 || index >= int(shown.size()))
        return nullptr;
    VscodeHistoryReader::OnContinue onContinue;
    if (_onContinue)
        onContinue = std::bind(continueFromList, QPointer<VscodeChats>(this), std::placeholders::_1);
    auto *reader = new VscodeHistoryReader(shown[std::size_t(index)], _openSource, std::move(onContinue), this);
    QQmlEngine::setObjectOwnership(reader, QQmlEngine::CppOwnership);
    connect(reader, &VscodeHistoryReader::closed, this, [this, reader](bool result) {
        reader->deleteLater();
        if (result && !_disposed && _onClose)
            _onClose();
    });
    return reader;
}

} // namespace tessary
