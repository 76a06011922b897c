/*
 * Judges sign-in times against a clock passed in by the caller. `validateAuthChallengeTime` reads
 * two integers through `safeInteger`, checks them against each other and then against the current
 * time with a tolerance for a wrong device clock. `shouldRefreshAuthAccess` is independent of it
 * and compares an expiry with the time a little ahead. Both convert the clock's microseconds
 * themselves.
 */
#include "security/authchallengeclock.h"

#include "common/failurekinds.h"

#include <QDateTime>
#include <chrono>

namespace tessary {

namespace {

constexpr qint64 maxSafeInteger = 9007199254740991; // 2^53 - 1, the largest exact integer of the relay's clients
constexpr qint64 skewSeconds = 120;
constexpr qint64 maxLifetimeSeconds = 60;
constexpr double refreshAheadSeconds = 210;

// The integer value when it is a JSON integer within the safe range, else none.
std::optional<qint64> safeInteger(const Json &context, const char *key)
{
    // A number written with a fraction, even 5.0, is not an integer here and gives none.
    if (!context.is_object() || !context.contains(key) || !context[key].is_number_integer())
        return std::nullopt;
    const Json &value = context[key];
    if (value.is_number_unsigned()) {
        // Compared while still unsigned, because a value above the signed range could turn
        // negative in the cast.
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(maxSafeInteger))
            return std::nullopt;
        return qint64(number);
    }
    // Negative numbers pass through here; the caller's `*issued > 0` rejects them.
    const auto number = value.get<std::int64_t>();
    if (number > maxSafeInteger)
        return std::nullopt;
    return number;
}

} // namespace

qint64 systemAuthClock()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void validateAuthChallengeTime(const Json &context, const AuthClock &clock)
{
    const qint64 now = clock() / 1000000;
    const auto issued = safeInteger(context, "issued");
    const auto expires = safeInteger(context, "expires");
    // The presence tests come first, so neither value is dereferenced when missing. A lifetime of
    // exactly 60 seconds is still accepted.
    const bool wellFormed = issued && expires && *issued > 0 && *issued < *expires
        && *expires - *issued <= maxLifetimeSeconds && now > 0 && now <= maxSafeInteger;
    if (!wellFormed)
        throw FormatFailure(QStringLiteral("Неверный срок защищённой проверки входа"));
    // At now = 1000, an "issued" of 1120 passes and 1121 is refused.
    if (*issued > now + skewSeconds)
        throw FormatFailure(QStringLiteral("Часы устройства отстают больше чем на две минуты. Включите "
                                           "автоматические дату и время в настройках устройства."));
    // At now = 1000, an "expires" of 881 passes and 880 is refused, so a context remains usable
    // for almost two minutes after it expires.
    if (*expires <= now - skewSeconds)
        throw FormatFailure(QStringLiteral("Проверка входа устарела или часы устройства спешат. Повторите "
                                           "подключение и проверьте автоматические дату и время."));
}

bool shouldRefreshAuthAccess(std::optional<double> expiry, const AuthClock &clock)
{
    // Cut to whole milliseconds, then turned into seconds with a fraction: 1500999 microseconds
    // become 1.5.
    const double now = double(clock() / 1000) / 1000.0;
    // At now = 1000, an expiry of 1210 asks for renewal and 1210.5 does not.
    return expiry.value_or(0.0) <= now + refreshAheadSeconds;
}

} // namespace tessary
