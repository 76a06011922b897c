/*
 * Restores this device's own directory membership through three relay calls: begin supplies a
 * context, the vault signs it, and finish exchanges the proof for a receipt. The request, its
 * proof and its phase live in the vault state and are saved ahead of the steps that depend on
 * them, so a later call resumes the same request id. Once finish may have been sent, the result is
 * asked for first. checkContext decides what may be signed, and checkReceipt what is stored as
 * success.
 */
#include "security/ownermembershiprecovery.h"

#include "common/crypto.h"
#include "common/failurekinds.h"
#include "security/devicevault.h"

#include <QDateTime>
#include <limits>

namespace tessary {
namespace {

const char *const contextKeys[] = {"version", "kind",  "purpose",    "audience",        "network", "device", "request_id",
                                   "public_key", "nonce", "generation", "result_key_hash", "issued",  "expires"};
constexpr qint64 largestGeneration = 9007199254740991LL;

const QString beginPath = QStringLiteral("/api/auth/owner-recovery/begin");
const QString finishPath = QStringLiteral("/api/auth/owner-recovery/finish");
const QString resultPath = QStringLiteral("/api/auth/owner-recovery/result");

FormatFailure unconfirmed()
{
    return FormatFailure(QStringLiteral("Результат восстановления не подтверждён"));
}

bool isText(const Json &map, const char *key, const std::string &value)
{
    const auto found = map.find(key);
    return found != map.end() && found->is_string() && found->get<std::string>() == value;
}

// Unsigned values are tested first because the JSON library also counts them as integers. One
// above the signed 64-bit maximum would turn negative when converted, so it gives none. A
// fraction, or a whole value written as 5.0, gives none as well.
std::optional<qint64> wholeNumber(const Json &map, const char *key)
{
    const auto found = map.find(key);
    if (found == map.end())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(value);
    }
    if (found->is_number_integer())
        return found->get<qint64>();
    return std::nullopt;
}

bool isNonce(const Json &value)
{
    if (!value.is_string())
        return false;
    try {
        // The length is that of the decoded bytes; text that fails to decode is simply not a
        // nonce.
        return crypto::base64UrlDecode(QByteArray::fromStdString(value.get<std::string>())).size() == 32;
    } catch (const Failure &) {
        return false;
    }
}

Json requestBody(const Json &request)
{
    Json body = Json::object();
    body["request_id"] = request.value("request_id", Json());
    return body;
}

} // namespace

// The hash binds device, network and key to a re-enrolment that inherits no native grants.
// checkContext compares it with the relay's result_key_hash, so changing a field, a fixed value or
// the version here breaks that match.
QString OwnerMembershipRecovery::descriptorHash(const QString &network, const QString &device, const QString &publicKey)
{
    Json descriptor = Json::object();
    descriptor["device"] = toStd(device);
    descriptor["inherits_native_grants"] = false;
    descriptor["kind"] = "local-reenrollment-v1";
    descriptor["network"] = toStd(network);
    descriptor["public_key"] = toStd(publicKey);
    descriptor["scope"] = "self-directory-membership";
    descriptor["version"] = 1;
    return resourceHash(compactJsonBytes(descriptor));
}

QCoro::Task<> OwnerMembershipRecovery::recoverLegacyMembership(RelayCall call, QString device, QString network,
                                                               std::shared_ptr<DeviceVault> vault)
{
    // The whole sequence goes through the vault's exclusive call, because run works on its own
    // copy of the state and saves it several times; a save made by others in between would be
    // overwritten.
    std::function<QCoro::Task<>()> action = std::bind(&OwnerMembershipRecovery::run, call, device, network, vault);
    co_await vault->exclusive<void>(action);
}

QCoro::Task<> OwnerMembershipRecovery::run(RelayCall call, QString device, QString network,
                                           std::shared_ptr<DeviceVault> vault)
{
    Json state = co_await vault->state();
    if (!state.value("owner_recovery", Json()).is_object()) {
        Json request = Json::object();
        request["request_id"] = toStd(QStringLiteral("recover-") + deviceRandom(18));
        request["device"] = toStd(device);
        request["network"] = toStd(network);
        request["origin"] = toStd(vault->base());
        state["owner_recovery"] = request;
        // The id is stored before the relay hears of it, so a run that stops during begin is
        // resumed under the same id.
        co_await vault->save(state);
    }
    Json request = state["owner_recovery"];
    // A stored request is bound to one device, network and relay address, and is refused, not
    // replaced, when any of them differs.
    if (!isText(request, "device", toStd(device)) || !isText(request, "network", toStd(network))
        || !isText(request, "origin", toStd(vault->base())))
        throw FormatFailure(QStringLiteral("Восстановление относится к другой установке"));
    const QString publicKey = co_await vault->publicKey();

    std::optional<Json> receipt;
    // An earlier run got as far as sending finish, so the outcome is unknown and the relay is
    // asked before anything is sent again.
    if (isText(request, "phase", "finish_sent")) {
        const Json answer = co_await call(resultPath, requestBody(request));
        // The request is given up only if the relay states that it had no effect and repeats its
        // id, device and network. A looser answer leaves it in place.
        const bool notAdmitted = isText(answer, "phase", "not_admitted") && answer.value("no_effect", Json()) == Json(true)
            && answer.value("request_id", Json()) == request["request_id"] && answer.value("device", Json()) == request["device"]
            && answer.value("network", Json()) == request["network"];
        if (isText(answer, "phase", "complete") && answer.value("receipt", Json()).is_object()) {
            receipt = answer["receipt"];
        } else if (notAdmitted) {
            Json archive = state.value("owner_recovery_archive", Json::array());
            if (!archive.is_array())
                archive = Json::array();
            // Tested before the state is changed, so with a full archive the pending request stays
            // where it is.
            if (int(archive.size()) >= archiveLimit)
                throw FormatFailure(QStringLiteral("История восстановления требует проверки"));
            archive.push_back(request);
            state["owner_recovery_archive"] = archive;
            state.erase("owner_recovery");
            co_await vault->save(state);
            // The old request has been archived and the change saved, so although this call fails,
            // the next one starts with a new id.
            throw FormatFailure(QStringLiteral("Запрос истёк. Нажмите восстановление ещё раз; старый запрос сохранён."));
        } else {
            // Nothing has been saved on this path; the next call asks about the same request.
            throw FormatFailure(QStringLiteral("Результат пока не известен. Проверьте тот же запрос позже."));
        }
    }

    if (!receipt) {
        // A proof without the sent phase means that a run stopped between the two saves below. It
        // is used again, with no second begin or signature.
        if (!request.contains("proof")) {
            const Json answer = co_await call(beginPath, requestBody(request));
            const Json context = answer.value("context", Json());
            // Must come before signing: the context is supplied by the relay, and the device key
            // may only sign one that fits this request.
            checkContext(context, request, vault->base(), publicKey);
            request["proof"] = co_await vault->sign(context);
            state["owner_recovery"] = request;
            co_await vault->save(state);
        }
        // Saved before the call. If the answer to finish is lost, the next run sees the phase and
        // asks for the result; if it were saved afterwards, the request would look as if it had
        // never been sent.
        request["phase"] = "finish_sent";
        state["owner_recovery"] = request;
        co_await vault->save(state);
        Json finish = requestBody(request);
        finish["proof"] = request["proof"];
        receipt = co_await call(finishPath, finish);
    }

    // Receipts from finish and from the result query pass the same check. If it throws, the
    // request stays stored in its sent phase, so the next call asks for the result again.
    checkReceipt(*receipt, request);
    state["owner_recovery_receipt"] = *receipt;
    state.erase("owner_recovery");
    co_await vault->save(state);
}

void OwnerMembershipRecovery::checkContext(const Json &context, const Json &request, const QString &audience,
                                           const QString &publicKey)
{
    const FormatFailure malformed(QStringLiteral("Некорректный контекст восстановления"));
    // An equal count together with the presence of each listed key rules out extra fields, so
    // nothing unexpected gets signed.
    if (!context.is_object() || context.size() != std::size(contextKeys))
        throw malformed;
    for (const char *key : contextKeys) {
        if (!context.contains(key))
            throw malformed;
    }
    const std::optional<qint64> generation = wholeNumber(context, "generation");
    if (!isNonce(context["nonce"]) || !generation || *generation < 0 || *generation > largestGeneration)
        throw malformed;

    const QString network = jsonString(request, "network");
    const QString device = jsonString(request, "device");
    const std::optional<qint64> issued = wholeNumber(context, "issued");
    const std::optional<qint64> expires = wholeNumber(context, "expires");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The time test allows a life of at most 60 seconds. With issued 1000 and expires 1060 the
    // context is accepted from 1000 to 1059; with expires 1061 it is refused at any time. The key
    // hash is recomputed from the device's own values.
    const bool matches = wholeNumber(context, "version") == 1 && isText(context, "kind", "remembered-session")
        && isText(context, "purpose", "bridge") && isText(context, "audience", toStd(audience))
        && context["request_id"] == request["request_id"] && isText(context, "network", toStd(network))
        && isText(context, "device", toStd(device)) && isText(context, "public_key", toStd(publicKey))
        && isText(context, "result_key_hash", toStd(descriptorHash(network, device, publicKey))) && issued && expires
        && *issued <= now && *expires > now && *expires - *issued <= 60;
    if (!matches)
        throw FormatFailure(QStringLiteral("Восстановление не соответствует ключу и сети этого устройства"));
}

void OwnerMembershipRecovery::checkReceipt(const Json &receipt, const Json &request)
{
    // The last fields must be exactly true and exactly false. A missing one is read as null and
    // fails, so a receipt that is silent about native grants is not accepted.
    const bool confirmed = receipt.is_object() && receipt.value("request_id", Json()) == request["request_id"]
        && receipt.value("device", Json()) == request["device"] && receipt.value("network", Json()) == request["network"]
        && receipt.value("restored", Json()) == Json(true) && isText(receipt, "scope", "self-directory-membership")
        && receipt.value("inherits_native_grants", Json()) == Json(false);
    if (!confirmed)
        throw unconfirmed();
}

} // namespace tessary
