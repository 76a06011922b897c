/*
 * Turns an exception into a sentence for the user. The exception's type is tested first; only the
 * text of a FormatFailure is then searched for known codes, and failures of other kinds get a
 * general sentence, so their internal text isn't shown.
 */
#include "relay/resourcemessage.h"

#include "common/failurekinds.h"
#include "relay/relayfailure.h"

#include <array>
#include <utility>

namespace tessary {
namespace {

// In this order: the first code a message holds decides.
const std::array<std::pair<const char *, const char *>, 10> sentences = {{
    {"peer_not_enrolled",
     "Устройства ещё не связаны защищённым кодом. Выполните первую привязку на принимающем компьютере."},
    {"peer_key_not_locally_proven", "Ключ устройства ещё не подтверждён. Завершите защищённую привязку."},
    {"desktop_peer_denied", "Доступ к этому устройству не подтверждён или отозван."},
    {"voice_messages_not_granted",
     "На этом компьютере выключен приём голоса. Включите его в разделе «Файлы → Доступ к этому компьютеру»."},
    {"voice_grant_revoked", "Приём голоса отключён на компьютере."},
    {"local_root_not_granted", "Папка не открыта для сети. Разрешите её на самом компьютере."},
    {"local_file_permission_denied", "На компьютере выключено чтение файлов. Включите его во вкладке «Файлы»."},
    {"directory_link_denied", "Переход по ссылкам запрещён. Откройте для сети исходную папку."},
    {"root_changed", "Папка изменилась или диск отключён. Повторно выберите её на компьютере."},
    {"voice_hash_mismatch", "Запись повреждена. Воспроизведение не начато."},
}};

// Looks for a code anywhere in the text: "error: root_changed" gives the sentence for
// root_changed. A text without a known code comes back unchanged.
QString explained(const QString &working)
{
    for (const auto &[code, sentence] : sentences) {
        if (working.contains(QLatin1String(code)))
            return QString::fromUtf8(sentence);
    }
    return working;
}

} // namespace

QString resourceMessage(const std::exception &failure)
{
    if (const auto *platform = dynamic_cast<const PlatformFailure *>(&failure)) {
        if (platform->unsupported())
            return QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой.");
        // The platform's own message is shown as it is, with a general hint in place of an empty
        // one.
        return platform->message().isEmpty() ? QStringLiteral("ОС не выполнила запрос. Проверьте разрешения приложения.")
                                             : platform->message();
    }
    // A time-out leaves open whether the device acted, so the user is told to check before
    // repeating.
    if (dynamic_cast<const RelayTimeout *>(&failure))
        return QStringLiteral("Устройство не подтвердило действие вовремя. Проверьте состояние перед повтором.");
    if (const auto *format = dynamic_cast<const FormatFailure *>(&failure))
        return explained(format->message());
    return explained(QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством."));
}

// Rethrowing is the way to get at the exception's type. The pointer must not be null; something
// thrown that isn't a std::exception gets the general sentence.
QString resourceMessage(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return resourceMessage(error);
    } catch (...) {
        return QStringLiteral("Не удалось выполнить действие. Проверьте связь с устройством.");
    }
}

} // namespace tessary
