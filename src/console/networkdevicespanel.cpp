/*
 * Turns the relay's device records into maps that QML draws as cards, dialogs and a details page,
 * and turns the user's answers into relay calls. Reading goes from the link's LinkDevices through
 * devices() and device() to the map builders. Writing goes the other way: a dialog method supplies
 * the texts, the matching save or action method checks the conditions again, and run() hands a
 * bound coroutine to the runner. Dialog methods return an empty map when the action does not
 * apply. The link may disappear at any await, so the coroutines hold it as a QPointer.
 */
#include "console/networkdevicespanel.h"

#include "common/exactpattern.h"
#include "common/failurekinds.h"
#include "common/json.h"
#include "console/devicedisplay.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>

namespace tessary {
namespace {

// One confirmation dialog: the action key that is sent to the relay link, and the two texts shown
// before it is sent.
struct Lifecycle
{
    const char *action;
    const char *title;
    const char *explanation;
};

// The keys must match the action strings of the buttons built in details(). An action without a
// row here gets no dialog, and lifecycle() then refuses to run it.
const Lifecycle lifecycles[] = {
    {"disconnect", "Отключить вход?",
     "Соединение и текущий вход завершатся. Ключ и доверие сохранятся; для возврата нужно войти на этом устройстве."},
    {"block", "Заблокировать устройство?",
     "Вход и соединение будут запрещены до разблокировки. Для запрета прямых команд на других устройствах нужно также "
     "отозвать их локальные разрешения."},
    {"unblock", "Разблокировать устройство?",
     "Снова станет доступен вход. Отозванные локальные разрешения восстанавливаются отдельно."},
    {"restore", "Восстановить устройство?",
     "Устройство вернётся с прежним номером. На нём нужно войти снова. На устройстве владельца восстановится прежнее "
     "подписанное разрешение; новые права не добавятся."},
    {"forget", "Забыть устройство?",
     "Устройство уйдёт в забытые, текущий вход и разрешение команд будут отозваны. Его можно вернуть кнопкой "
     "«Восстановить». Это не бан. История сохранится."},
};


QString nameOr(const Json &device, const QString &fallback)
{
    const QString name = jsonString(device, "name");
    return name.isEmpty() ? fallback : name;
}

// Device ids from the relay become path segments: only the plain id form passes.
QString checkedId(const QString &id)
{
    // Letters, digits, underscore and hyphen, 1 to 100 of them. An empty id throws as well, before
    // a path is built from it.
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
    if (!pattern.match(id).hasMatch())
        throw FormatFailure(QStringLiteral("Некорректный идентификатор устройства"));
    return id;
}

// Posts the new network name, then refreshes so that the stored profile catches up with it. The
// link is tested again after the call because it may have been deleted while the coroutine waited.
QCoro::Task<> postName(QPointer<NetworkLink> link, QString name)
{
    if (!link)
        co_return;
    Json body = Json::object();
    body["name"] = toStd(name);
    co_await link->call(QStringLiteral("/api/network/profile"), body);
    if (link)
        co_await LinkDevices::of(link)->refresh();
}

// Saves the settings of the link's own device, whose id is read when the action runs and not when
// the dialog was answered. A malformed id throws before anything is posted, and the failure
// reaches whoever awaits the action.
QCoro::Task<> postSettings(QPointer<NetworkLink> link, Json body)
{
    if (!link)
        co_return;
    const QString path = QStringLiteral("/api/devices/") + checkedId(link->deviceId()) + QStringLiteral("/settings");
    co_await link->call(path, body);
    if (link)
        co_await LinkDevices::of(link)->refresh();
}

// Trust is tested once more here, at the moment the action runs; if it has been lost, the action
// ends quietly without a call.
QCoro::Task<> approveOn(QPointer<NetworkLink> link, QString id)
{
    if (link && link->trusted())
        co_await LinkDevices::of(link)->approve(checkedId(id));
}

QCoro::Task<> lifecycleOn(QPointer<NetworkLink> link, QString id, QString action)
{
    if (link)
        co_await LinkDevices::of(link)->deviceLifecycle(checkedId(id), action);
}

// Builds the label and value entries of a dialog's choice list, in the order given. The literals
// are read as UTF-8, which the Russian labels need.
QVariantList choices(std::initializer_list<std::pair<const char *, const char *>> pairs)
{
    QVariantList list;
    for (const auto &[label, value] : pairs)
        list.append(QVariantMap{{QStringLiteral("label"), QString::fromUtf8(label)}, {QStringLiteral("value"), QString::fromUtf8(value)}});
    return list;
}

} // namespace

// The time comes from a callable, so card() and details() get the current moment on each call and
// not the moment of construction.
NetworkDevicesPanel::NetworkDevicesPanel(QObject *parent)
    : QObject(parent)
    , _clock([] { return QDateTime::currentDateTime(); })
{
}

void NetworkDevicesPanel::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    // Without this the old link would go on triggering redraws of a panel that no longer reads
    // from it.
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    _link = link;
    if (link)
        connect(link, &NetworkLink::changed, this, &NetworkDevicesPanel::changed);
    Q_EMIT changed();
}

void NetworkDevicesPanel::setRunner(ActionRunner *runner)
{
    if (_runner == runner)
        return;
    _runner = runner;
    Q_EMIT changed();
}

void NetworkDevicesPanel::setBusy(bool busy)
{
    if (_busy == busy)
        return;
    _busy = busy;
    Q_EMIT changed();
}

// With no link this is an empty array, so the loops over it run zero times and need no null check
// of their own.
Json NetworkDevicesPanel::devices() const
{
    return _link ? LinkDevices::of(_link)->devices() : Json::array();
}

// Finds a record by id and returns a copy, which stays valid if the list is refreshed later. If
// two records share an id, the first one wins.
std::optional<Json> NetworkDevicesPanel::device(const QString &id) const
{
    for (const Json &record : devices()) {
        // The object test comes first because value() throws on anything that is not an object.
        // The comparison is by JSON type too: a record whose id is the number 5 does not match the
        // text "5".
        if (record.is_object() && record.value("id", Json()) == Json(toStd(id)))
            return record;
    }
    return std::nullopt;
}

// The empty check keeps a link that has no device id yet from matching a record whose id is an
// empty string.
bool NetworkDevicesPanel::isSelf(const Json &device) const
{
    return _link && !_link->deviceId().isEmpty() && device.value("id", Json()) == Json(toStd(_link->deviceId()));
}

// Decides whether this computer may confirm the given device: the link must be trusted, and the
// device must be another one, known and not yet trusted. A missing "trusted" field, or one that is
// not the boolean true, counts as not yet trusted.
bool NetworkDevicesPanel::approvable(const Json &device) const
{
    return _link && _link->trusted() && !isSelf(device) && device.value("trusted", Json()) != Json(true)
        && isKnownDevice(device);
}

// Takes the first name that is not empty: the record's owner, the profile's owner, the link's user
// name, then a fixed text. Passing an empty object skips the first step, which is how
// networkSubtitle() asks for the account of the network itself.
QString NetworkDevicesPanel::accountName(const Json &device) const
{
    const Json profile = _link ? LinkDevices::of(_link)->networkProfile() : Json::object();
    QString name = jsonString(device, "owner_name");
    if (name.isEmpty())
        name = jsonString(profile, "owner_name");
    if (name.isEmpty() && _link)
        name = _link->username();
    return name.isEmpty() ? QStringLiteral("не указан") : name;
}

// With no runner set the action is dropped. The runner may drop it too, for instance while another
// one is running, so a call here does not promise that the action starts.
void NetworkDevicesPanel::run(Action action)
{
    if (_runner)
        _runner->run(std::move(action));
}

QString NetworkDevicesPanel::networkTitle() const
{
    const QString name = _link ? jsonString(LinkDevices::of(_link)->networkProfile(), "name") : QString();
    return name.isEmpty() ? QStringLiteral("Моя сеть") : name;
}

// Counts the known devices and not all records: with 7 records of which 5 are known, the second
// line reads "5 устройств".
QString NetworkDevicesPanel::networkSubtitle() const
{
    int known = 0;
    for (const Json &record : devices())
        known += isKnownDevice(record) ? 1 : 0;
    return QStringLiteral("Аккаунт: ") + accountName(Json::object()) + QLatin1Char('\n') + QString::number(known)
        + QStringLiteral(" устройств");
}

// The same test enables the name's edit control and guards saveName(), so the two cannot disagree.
bool NetworkDevicesPanel::canEditName() const
{
    return _link && _link->trusted();
}

// Builds the map for one device in the lists. The record must be an object, since value() throws
// otherwise; the list methods check this before they call.
QVariantMap NetworkDevicesPanel::card(const Json &device) const
{
    const QString access = jsonString(device, "access_state");
    // A device is drawn as online only if "online" is the boolean true and nothing else rules it
    // out. For example, a record with online true and access_state "signed_out" gives grey true,
    // so the map's "online" is false.
    const bool grey = access == QLatin1String("blocked") || access == QLatin1String("forgotten")
        || access == QLatin1String("signed_out") || device.value("revoked", Json()) == Json(true)
        || device.value("online", Json()) != Json(true);
    QVariantMap map;
    map[QStringLiteral("id")] = jsonString(device, "id");
    map[QStringLiteral("icon")] = deviceIcon(device);
    map[QStringLiteral("online")] = !grey;
    map[QStringLiteral("title")] = jsonString(device, "name") + (isSelf(device) ? QStringLiteral(" · это устройство") : QString());
    // The presence text is worked out from the record and the clock, not from the grey flag above.
    map[QStringLiteral("presence")] = devicePresence(device, _clock());
    map[QStringLiteral("platform")] = devicePlatform(device) + QStringLiteral(" · ")
        + (jsonString(device, "usage") == QLatin1String("shared") ? QStringLiteral("Совместное") : QStringLiteral("Личное"));
    map[QStringLiteral("code")] = QStringLiteral("№ ") + deviceCode(device);
    map[QStringLiteral("restorable")] = access == QLatin1String("forgotten");
    return map;
}

// Keeps the order of the relay's list and skips entries that are not objects, as the blocked and
// archived lists below also do.
QVariantList NetworkDevicesPanel::knownCards() const
{
    QVariantList cards;
    for (const Json &record : devices()) {
        if (record.is_object() && isKnownDevice(record))
            cards.append(card(record));
    }
    return cards;
}

QVariantList NetworkDevicesPanel::blockedCards() const
{
    QVariantList cards;
    for (const Json &record : devices()) {
        if (record.is_object() && isBlockedDevice(record))
            cards.append(card(record));
    }
    return cards;
}

QVariantList NetworkDevicesPanel::archivedCards() const
{
    QVariantList cards;
    for (const Json &record : devices()) {
        if (record.is_object() && isArchivedDevice(record))
            cards.append(card(record));
    }
    return cards;
}

// Asks the list itself, so the answer cannot differ from what archivedCards() would show.
bool NetworkDevicesPanel::hasArchived() const
{
    return !archivedCards().isEmpty();
}

// The field starts with the current name, or with the default title if the network has none.
// Confirming that default unchanged saves it as a real name. The limit of 64 is the same one that
// saveName() applies.
QVariantMap NetworkDevicesPanel::nameDialog() const
{
    const QString name = _link ? jsonString(LinkDevices::of(_link)->networkProfile(), "name") : QString();
    return {{QStringLiteral("title"), QStringLiteral("Название сети")},
            {QStringLiteral("label"), QStringLiteral("Например, Дом и работа")},
            {QStringLiteral("text"), name.isEmpty() ? QStringLiteral("Моя сеть") : name},
            {QStringLiteral("maxLength"), 64},
            {QStringLiteral("cancel"), QStringLiteral("Отмена")},
            {QStringLiteral("confirm"), QStringLiteral("Сохранить")}};
}

// Text made of spaces alone is refused. Device names in saveLocalSettings() go through the same
// test.
bool NetworkDevicesPanel::canSaveName(const QString &text)
{
    return !text.trimmed().isEmpty();
}

void NetworkDevicesPanel::saveName(const QString &text)
{
    if (!canSaveName(text) || !canEditName())
        return;
    // Trimming comes before the cut, so leading spaces do not use up the limit: two spaces
    // followed by 64 letters keep all 64 letters.
    run(std::bind(postName, _link, text.trimmed().left(64)));
}

// Offered for this device only; any other id, or one that is not in the list, gives an empty map.
QVariantMap NetworkDevicesPanel::localSettingsDialog(const QString &deviceId) const
{
    const std::optional<Json> record = device(deviceId);
    if (!record || !isSelf(*record))
        return {};
    static const QStringList forms = {QStringLiteral("phone"), QStringLiteral("tablet"), QStringLiteral("desktop"),
                                      QStringLiteral("laptop")};
    // A missing or unfamiliar form is shown as "desktop", so the dialog always opens with one of
    // its own choices selected.
    const QString form = jsonString(*record, "form");
    return {{QStringLiteral("title"), QStringLiteral("Это устройство")},
            {QStringLiteral("nameLabel"), QStringLiteral("Понятное имя")},
            {QStringLiteral("name"), nameOr(*record, QStringLiteral("Моё устройство"))},
            {QStringLiteral("maxLength"), 64},
            {QStringLiteral("formLabel"), QStringLiteral("Тип устройства")},
            {QStringLiteral("forms"), choices({{"Телефон", "phone"}, {"Планшет", "tablet"}, {"Компьютер", "desktop"}, {"Ноутбук", "laptop"}})},
            {QStringLiteral("form"), forms.contains(form) ? form : QStringLiteral("desktop")},
            {QStringLiteral("usageLabel"), QStringLiteral("Кто пользуется")},
            {QStringLiteral("usages"), choices({{"Только я", "personal"}, {"Несколько человек", "shared"}})},
            {QStringLiteral("usage"), jsonString(*record, "usage") == QLatin1String("shared") ? QStringLiteral("shared") : QStringLiteral("personal")},
            {QStringLiteral("note"), QStringLiteral("Эта отметка не открывает доступ другим людям. Приглашения в несколько сетей ещё не подключены.")},
            {QStringLiteral("cancel"), QStringLiteral("Отмена")},
            {QStringLiteral("confirm"), QStringLiteral("Сохранить")}};
}

// Accepts only the values that the dialog offers, and otherwise returns without posting. The list
// of forms is written out here and in localSettingsDialog(), so a new form has to be added to both
// and to the dialog's choices.
void NetworkDevicesPanel::saveLocalSettings(const QString &name, const QString &form, const QString &usage)
{
    static const QStringList forms = {QStringLiteral("phone"), QStringLiteral("tablet"), QStringLiteral("desktop"),
                                      QStringLiteral("laptop")};
    if (!canSaveName(name) || !forms.contains(form)
        || (usage != QLatin1String("personal") && usage != QLatin1String("shared")) || !_link)
        return;
    Json body = Json::object();
    body["name"] = toStd(name.trimmed().left(64));
    body["usage"] = toStd(usage);
    body["form"] = toStd(form);
    // The platform is a constant here and not one of the dialog's answers.
    body["platform"] = "linux";
    // The bound action keeps its own copy of the body, which therefore outlives this method while
    // the coroutine waits.
    run(std::bind(postSettings, _link, body));
}

// Shows the name, platform and code so that the user can recognise the device before confirming
// it. The map is empty if approvable() says no, for example when the device is already trusted.
QVariantMap NetworkDevicesPanel::approveDialog(const QString &deviceId) const
{
    const std::optional<Json> record = device(deviceId);
    if (!record || !approvable(*record))
        return {};
    return {{QStringLiteral("title"), QStringLiteral("Подтвердить устройство?")},
            {QStringLiteral("text"), nameOr(*record, QStringLiteral("Устройство")) + QLatin1Char('\n')
                                         + devicePlatform(*record) + QStringLiteral(" · № ") + deviceCode(*record)
                                         + QStringLiteral("\n\nПодтверждается вход в ваш аккаунт. Доступ к файлам и "
                                                          "управлению задаётся отдельно на устройстве; защищённая "
                                                          "привязка проверяет ключи.")},
            {QStringLiteral("cancel"), QStringLiteral("Отмена")},
            {QStringLiteral("confirm"), QStringLiteral("Подтвердить вход")}};
}

void NetworkDevicesPanel::approve(const QString &deviceId)
{
    // Checked again after the dialog: the link may have lost its trust meanwhile.
    const std::optional<Json> record = device(deviceId);
    if (!record || !approvable(*record))
        return;
    run(std::bind(approveOn, _link, deviceId));
}

// Looks the action up in the table above and puts the device's name and code before the
// explanation. The map is empty for an unknown id, for this device itself and for an action
// without a row.
QVariantMap NetworkDevicesPanel::lifecycleDialog(const QString &deviceId, const QString &action) const
{
    const std::optional<Json> record = device(deviceId);
    if (!record || isSelf(*record))
        return {};
    for (const Lifecycle &entry : lifecycles) {
        if (action == QLatin1String(entry.action))
            return {{QStringLiteral("title"), QString::fromUtf8(entry.title)},
                    {QStringLiteral("text"), jsonString(*record, "name") + QStringLiteral(" · № ") + deviceCode(*record)
                                                 + QStringLiteral("\n\n") + QString::fromUtf8(entry.explanation)},
                    {QStringLiteral("cancel"), QStringLiteral("Отмена")},
                    {QStringLiteral("confirm"), QStringLiteral("Продолжить")}};
    }
    return {};
}

void NetworkDevicesPanel::lifecycle(const QString &deviceId, const QString &action)
{
    // The dialog doubles as the check: whatever has no dialog cannot be run. It is asked again
    // here because the device may have left the list while the dialog was open.
    if (lifecycleDialog(deviceId, action).isEmpty())
        return;
    run(std::bind(lifecycleOn, _link, deviceId, action));
}

// Purely informative: it has one button and no matching action, since the rights are changed on
// the other device.
QVariantMap NetworkDevicesPanel::accessDialog(const QString &deviceId) const
{
    const std::optional<Json> record = device(deviceId);
    if (!record || isSelf(*record))
        return {};
    return {{QStringLiteral("title"), QStringLiteral("Права на «") + jsonString(*record, "name") + QStringLiteral("»")},
            {QStringLiteral("text"), QStringLiteral("Разрешения меняются на самом устройстве: откройте там «Моя сеть → это "
                                                    "устройство → Настроить разрешения здесь». Доверие аккаунта не выдаёт "
                                                    "доступ к его микрофону и папкам.")},
            {QStringLiteral("confirm"), QStringLiteral("Понятно")}};
}

void NetworkDevicesPanel::copyDeviceId(const QString &deviceId) const
{
    // An id that is not in the current list leaves the clipboard as it was.
    if (device(deviceId))
        QGuiApplication::clipboard()->setText(deviceId);
}

// Gathers what the details page of one device needs: texts with their fallbacks, then flags and
// buttons that depend on whether it is this device and whether the link is trusted. An unknown id
// gives an empty map.
QVariantMap NetworkDevicesPanel::details(const QString &deviceId) const
{
    const std::optional<Json> found = device(deviceId);
    if (!found)
        return {};
    // Refers to the copy held in found, so it stays valid to the end of the method.
    const Json &record = *found;
    const bool self = isSelf(record);
    const QString access = jsonString(record, "access_state");
    const Json profile = _link ? LinkDevices::of(_link)->networkProfile() : Json::object();
    // The record's own network name comes first, then the profile's, then the default title used
    // below.
    QString network = jsonString(record, "network_name");
    if (network.isEmpty())
        network = jsonString(profile, "name");
    // This fallback goes from the record straight to the link's user name; unlike accountName(),
    // it does not ask the profile.
    QString owner = jsonString(record, "owner_name");
    if (owner.isEmpty() && _link)
        owner = _link->username();
    QVariantMap map;
    map[QStringLiteral("self")] = self;
    map[QStringLiteral("id")] = jsonString(record, "id");
    map[QStringLiteral("icon")] = deviceIcon(record);
    map[QStringLiteral("title")] = jsonString(record, "name");
    map[QStringLiteral("presence")] = devicePresence(record, _clock());
    map[QStringLiteral("platform")] = devicePlatform(record);
    map[QStringLiteral("account")] = QStringLiteral("Аккаунт сети: ") + (owner.isEmpty() ? QStringLiteral("не указан") : owner);
    map[QStringLiteral("network")] = QStringLiteral("Сеть: ") + (network.isEmpty() ? QStringLiteral("Моя сеть") : network);
    map[QStringLiteral("usage")] = QStringLiteral("Использование: ")
        + (jsonString(record, "usage") == QLatin1String("shared") ? QStringLiteral("совместное") : QStringLiteral("личное"));
    map[QStringLiteral("trustLine")] = record.value("trusted", Json()) == Json(true)
        ? QStringLiteral("Подключение к аккаунту подтверждено.")
        : QStringLiteral("Подключение к аккаунту ещё не подтверждено.");
    map[QStringLiteral("accessNote")] = QStringLiteral(
        "Доступ к фото, файлам, микрофону и управлению задаётся на самом устройстве. Доверие аккаунта не означает полный доступ.");
    map[QStringLiteral("otherNote")] = self ? QString()
                                            : QStringLiteral("Чтобы изменить разрешения, откройте настройки на этом устройстве.");
    // Lifecycle buttons need a trusted link and another device. On this device, or without trust,
    // the list stays empty and showActions is false.
    const bool actions = !self && _link && _link->trusted();
    QVariantList buttons;
    if (actions) {
        // The buttons follow the access state. "blocked" gives only unblock and "forgotten" gives
        // only restore; any other state, an empty one included, gives disconnect, block and
        // forget, in that order.
        if (access != QLatin1String("blocked") && access != QLatin1String("forgotten"))
            buttons.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("Отключить вход")}, {QStringLiteral("action"), QStringLiteral("disconnect")}});
        if (access == QLatin1String("blocked"))
            buttons.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("Разблокировать")}, {QStringLiteral("action"), QStringLiteral("unblock")}});
        else if (access == QLatin1String("forgotten"))
            buttons.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("Восстановить")}, {QStringLiteral("action"), QStringLiteral("restore")}});
        else
            buttons.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("Заблокировать")}, {QStringLiteral("action"), QStringLiteral("block")}});
        if (access != QLatin1String("blocked") && access != QLatin1String("forgotten"))
            buttons.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("Забыть устройство")}, {QStringLiteral("action"), QStringLiteral("forget")}});
    }
    map[QStringLiteral("showActions")] = actions;
    // If actions is false, approvable() is not called at all, so a device that shows no actions
    // cannot offer approval either.
    map[QStringLiteral("canApprove")] = actions && approvable(record);
    map[QStringLiteral("lifecycleButtons")] = buttons;
    map[QStringLiteral("showLocalButtons")] = self;
    // This device's rights row and "Настроить разрешения здесь" lead to its permissions
    // page; another device's row explains where its rights are changed.
    map[QStringLiteral("accessRow")] = true;
    return map;
}

NetworkLink *NetworkDevicesPanel::link() const
{
    return _link.data();
}

} // namespace tessary
