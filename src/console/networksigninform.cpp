/*
 * Checks what was typed into the sign-in form and hands back a cleaned copy for the request.
 * check() runs the tests one after another and throws the first refusal, so their order decides
 * which sentence the person sees. The address is parsed last, by relayAddress(), whose result
 * becomes the base URL of the copy.
 */
#include "console/networksigninform.h"

#include "common/exactpattern.h"
#include "relay/relayfailure.h"

#include <QRegularExpression>

namespace tessary {
namespace {

RelayFailure refused(const char *message)
{
    return RelayFailure(400, QString::fromUtf8(message));
}

} // namespace

bool NetworkSignInForm::validUsername(const QString &name)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[a-zA-Z0-9_-]{3,64}"));
    return pattern.match(name).hasMatch();
}

// At least 10 characters as a person counts them; at most 72 in both the relay's
// UTF-16 count and the bytes its password hash takes.
bool NetworkSignInForm::validRegistrationPassword(const QString &password)
{
    // Three counts because they differ: 36 Cyrillic letters are 72 UTF-8 bytes and pass, 37 are 74
    // and fail.
    return password.toUcs4().size() >= 10 && password.size() <= 72 && password.toUtf8().size() <= 72;
}

QUrl NetworkSignInForm::relayAddress(const QString &server)
{
    // A bare host name parses as a relative path, so its scheme is empty and it is refused.
    QUrl base(server.trimmed(), QUrl::StrictMode);
    if (!base.isValid() || base.scheme().isEmpty() || base.host().isEmpty())
        throw refused("Некорректный адрес сети. Проверьте его в расширенных настройках.");
    // Without the final slash, resolving a relative path would replace the last segment: "/relay"
    // has to become "/relay/".
    if (!base.path().endsWith(QLatin1Char('/')))
        base.setPath(base.path() + QLatin1Char('/'));
    return base;
}

NetworkSignInForm::Checked NetworkSignInForm::check(const Entry &entry)
{
    Checked checked;
    checked.username = entry.username.trimmed();
    checked.password = entry.password;
    if (checked.username.isEmpty() || checked.password.isEmpty())
        throw refused("Введите имя аккаунта и пароль.");
    // Signing in skips these rules; only a new account must meet them.
    if (entry.registering) {
        if (!validUsername(checked.username))
            throw refused("Имя: от 3 до 64 символов, латинские буквы, цифры, _ или -.");
        if (!validRegistrationPassword(checked.password))
            throw refused("Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его.");
        if (entry.repeat != checked.password)
            throw refused("Пароли не совпадают. Повторите пароль.");
    }
    checked.deviceName = entry.deviceName.trimmed();
    if (checked.deviceName.isEmpty() || checked.deviceName.size() > 64)
        throw refused("Введите название устройства: от 1 до 64 символов.");
    checked.base = relayAddress(entry.server);
    return checked;
}

} // namespace tessary
