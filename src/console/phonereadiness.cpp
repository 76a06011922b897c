/*
 * Boils the console's flags and the host's JSON state down to one of nine fixed answers, kept in a
 * single table. The rules in `of` run from the most basic obstacle to the least, and each names
 * its answer by code, which `byCode` looks up in the table. Codes must therefore match between the
 * rules and the table, because a mismatch shows up only as the fallback answer.
 */
#include "console/phonereadiness.h"

#include <array>

namespace tessary {
namespace {

const std::array<PhoneReadiness, 9> &values()
{
    // Built once, on the first call. The first entry doubles as the fallback of `byCode`, so it
    // must stay one that forbids sending.
    static const std::array<PhoneReadiness, 9> all{{
        {QStringLiteral("approval"), QStringLiteral("Нужно подтверждение"),
         QStringLiteral("Устройство вошло в аккаунт, но ещё не подтверждено в сети."), false},
        {QStringLiteral("unknown"), QStringLiteral("Нет связи"),
         QStringLiteral("Состояние Codex не подтверждено. Переподключаемся; результат текущей задачи неизвестен."), false},
        {QStringLiteral("offline"), QStringLiteral("ПК не в сети"),
         QStringLiteral("Компьютер недоступен. Отправка поручений пока невозможна."), false},
        {QStringLiteral("selection"), QStringLiteral("Выберите чат"),
         QStringLiteral("Выберите рабочий разговор на подключённом устройстве."), false},
        {QStringLiteral("disconnected"), QStringLiteral("Codex отключён"),
         QStringLiteral("Компьютер доступен, но Codex не подключён или не выполнен вход в AI."), false},
        {QStringLiteral("waiting"), QStringLiteral("Нужен ответ"), QStringLiteral("Codex ждёт вашего ответа или разрешения."),
         false},
        {QStringLiteral("working"), QStringLiteral("Codex работает"),
         QStringLiteral("Codex выполняет задачу. Новое поручение пока отправлять нельзя."), false},
        {QStringLiteral("sending"), QStringLiteral("Отправляем"), QStringLiteral("Подготавливаем файлы или отправляем поручение."),
         false},
        {QStringLiteral("ready"), QStringLiteral("Codex готов"),
         QStringLiteral("Компьютер и Codex доступны. Можно отправить поручение; права проверяются при отправке."), true},
    }};
    return all;
}

// Only a JSON `true` counts: a missing key, null, the text "true" or a state that is not an object
// all read as no.
bool isTrue(const Json &state, const char *key)
{
    if (!state.is_object())
        return false;
    const auto found = state.find(key);
    return found != state.end() && *found == Json(true);
}

bool hasRequests(const Json &state)
{
    if (!state.is_object())
        return false;
    const auto found = state.find("requests");
    return found != state.end() && found->is_array() && !found->empty();
}

} // namespace

PhoneReadiness PhoneReadiness::byCode(const QString &code)
{
    for (const PhoneReadiness &value : values()) {
        if (value.code == code)
            return value;
    }
    // An unknown code gives "approval", whose `canSend` is false.
    return values().front();
}

// Order decides when several rules hold. A trusted, connected console with a confirmed chat, whose
// host is online, has Codex connected, is busy and has one open request, gets "waiting", because
// requests are tested before "busy".
PhoneReadiness PhoneReadiness::of(const Inputs &inputs, const Json &hostState)
{
    // A pending grant alone does not block; the host must also report `security_core_required`.
    if (!inputs.trusted || (inputs.awaitingGrant && isTrue(hostState, "security_core_required")))
        return byCode(QStringLiteral("approval"));
    if (inputs.connectionLost)
        return byCode(QStringLiteral("unknown"));
    if (!isTrue(hostState, "online"))
        return byCode(QStringLiteral("offline"));
    if (inputs.switching || !inputs.selectionConfirmed)
        return byCode(QStringLiteral("selection"));
    if (!isTrue(hostState, "codex_connected"))
        return byCode(QStringLiteral("disconnected"));
    if (hasRequests(hostState))
        return byCode(QStringLiteral("waiting"));
    if (isTrue(hostState, "busy"))
        return byCode(QStringLiteral("working"));
    if (inputs.sending || inputs.uploading)
        return byCode(QStringLiteral("sending"));
    return byCode(QStringLiteral("ready"));
}

QVariantMap PhoneReadiness::toMap() const
{
    return {{QStringLiteral("code"), code},
            {QStringLiteral("title"), title},
            {QStringLiteral("detail"), detail},
            {QStringLiteral("canSend"), canSend}};
}

} // namespace tessary
