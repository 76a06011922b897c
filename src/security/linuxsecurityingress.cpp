/*
 * Carries requests to the local security broker and interprets its replies. sessionCall forwards
 * listed operations, prepare obtains the envelope for an intent, and dispatch presents both again,
 * runs the effect once the broker admits it and reports the finish on the same connection. A
 * failure after dispatch has connected carries a flag that tells the caller whether the effect may
 * have begun.
 */
#include "security/linuxsecurityingress.h"

#include "common/failure.h"
#include "security/brokerconnection.h"
#include "security/securityadmissionfailure.h"

#include <QDir>
#include <QFileInfo>

namespace tessary {

namespace {

constexpr qsizetype envelopeLimit = 200000;

// The prepare, dispatch and finish operations are absent, so they cannot be sent through
// sessionCall and go only through the methods that keep their order.
const char *const sessionOps[] = {"status",      "desktop.prepare", "desktop.open", "desktop.result",
                                  "peer.public", "session.proof",   "peer.invite",  "peer.enroll",
                                  "peer.revoke", "vault.read",      "vault.write",  "remembered.proof"};

// The envelope text parsed, or the caller's format failure.
Json parseEnvelope(const std::optional<QString> &envelopeText)
{
    // The limit counts UTF-16 units of the text, and is tested before any parsing.
    if (!envelopeText || envelopeText->size() > envelopeLimit)
        throw Failure(QStringLiteral("Нужна подпись доверенного устройства. Обновите и привяжите пульт."));
    const Json envelope = parseJson(envelopeText->toUtf8(), QStringLiteral("Некорректная подпись команды"));
    if (!envelope.is_object())
        throw Failure(QStringLiteral("Некорректная подпись команды"));
    return envelope;
}

} // namespace

LinuxSecurityIngress::LinuxSecurityIngress(QString directory)
    : _directory(std::move(directory))
{
}

// For example, "/data/main" gives "/data/security-v1".
QString LinuxSecurityIngress::directoryFor(const QString &profileDirectory)
{
    // Cleaned first, so that a trailing "/" does not make the profile its own parent.
    return QFileInfo(QDir(profileDirectory).absolutePath()).absoluteDir().filePath(QStringLiteral("security-v1"));
}

QString LinuxSecurityIngress::socketPath() const
{
    return _directory + QStringLiteral("/broker.sock");
}

bool LinuxSecurityIngress::isSessionOp(const Json &op)
{
    if (!op.is_string())
        return false;
    for (const char *name : sessionOps) {
        if (op == name)
            return true;
    }
    return false;
}

QCoro::Task<Json> LinuxSecurityIngress::sessionCall(Json request)
{
    if (!request.is_object() || !isSessionOp(request.value("op", Json())))
        throw Failure(QStringLiteral("Недопустимая операция сессии"));
    BrokerConnection connection(socketPath());
    co_await connection.open();
    connection.write(request);
    Json reply = co_await connection.read();
    connection.close();
    co_return reply;
}

QCoro::Task<Json> LinuxSecurityIngress::prepare(Json intent)
{
    BrokerConnection connection(socketPath());
    co_await connection.open();
    Json request = Json::object();
    request["op"] = "prepare";
    request["intent"] = intent;
    connection.write(request);
    const Json reply = co_await connection.read();
    connection.close();
    if (jsonIsTrue(reply, "allowed") && jsonIsObject(reply, "envelope"))
        co_return reply["envelope"];
    const auto code = reply.find("code");
    // A missing code is shown as "null", a text code without quotes, and any other value as its
    // JSON, so a numeric 17 is shown as "17".
    const std::string codeText = code == reply.end() ? "null"
        : code->is_string()                           ? code->get<std::string>()
                                                      : compactJson(*code);
    throw Failure(QStringLiteral("Подпись не подготовлена: ") + fromStd(codeText));
}

QCoro::Task<> LinuxSecurityIngress::dispatch(Json intent, std::optional<QString> envelopeText, Effect effect)
{
    // Parsed before connecting, so a missing or malformed envelope keeps its own message and the
    // broker is not contacted.
    const Json envelope = parseEnvelope(envelopeText);
    BrokerConnection connection(socketPath());
    co_await connection.open();
    bool dispatched = false;
    try {
        Json request = Json::object();
        request["op"] = "dispatch";
        request["intent"] = intent;
        request["envelope"] = envelope;
        connection.write(request);
        const Json admission = co_await connection.read();
        if (!jsonIsTrue(admission, "admitted"))
            throw SecurityAdmissionFailure(false);
        // Set before the effect runs, because an effect that throws halfway may already have
        // changed something. Setting it afterwards would report such a failure as if nothing had
        // been started.
        dispatched = true;
        co_await effect();
        Json finish = Json::object();
        finish["op"] = "finish";
        finish["state"] = "dispatched";
        connection.write(finish);
        const Json receipt = co_await connection.read();
        // The effect has finished by now, so a missing receipt is reported with true: the caller
        // must not take it for a refused command.
        if (!jsonIsTrue(receipt, "terminal") || !jsonIsObject(receipt, "receipt"))
            throw SecurityAdmissionFailure(true);
    } catch (const SecurityAdmissionFailure &) {
        // Rethrown unchanged to keep the flag it was created with.
        connection.close();
        throw;
    } catch (...) {
        connection.close();
        // Other errors, such as a broken connection or a failing effect, are replaced by one that
        // says how far the exchange got.
        throw SecurityAdmissionFailure(dispatched);
    }
    connection.close();
}

} // namespace tessary
