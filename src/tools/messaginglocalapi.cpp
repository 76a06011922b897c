/*
 * Sends requests to a messaging service on the same machine and asks systemctl to start its user
 * unit. A caller builds a path first, with helpers that throw on unusable values, then passes it
 * to request, which wraps the body and hands it with the folder and rules to
 * LocalServiceConnection::call. An answer other than 200 comes back through the errorText
 * callback, so its code ends as a Russian message inside a FormatFailure. The folder is the only
 * state and is not changed after construction.
 */
#include "tools/messaginglocalapi.h"

#include "common/childprocess.h"
#include "common/failurekinds.h"

#include <QHash>
#include <QStringList>
#include <QUrl>

namespace tessary {

MessagingLocalApi::MessagingLocalApi(QString folder)
    : _folder(std::move(folder))
{
}

QString MessagingLocalApi::notInstalledText()
{
    return QStringLiteral("Служба мессенджеров ещё не установлена");
}

QString MessagingLocalApi::installHint(const QString &folder)
{
    // Both values go in through a single arg call, so a percent sign in the folder's name is not
    // taken for a placeholder.
    return QStringLiteral("Служба мессенджеров — отдельная программа, в Тессари она не входит. Установите её собственным "
                          "установщиком: он добавляет службу пользователя «%1», которую запускает кнопка «Запустить "
                          "службу». Пока служба работает, в папке «%2» лежит её файл подключения «local-connection.json», "
                          "по нему Тессари её и находит. После установки нажмите «Запустить службу».")
        .arg(kUnit, folder);
}

LocalServiceRules MessagingLocalApi::rules()
{
    LocalServiceRules rules;
    rules.missingText = QStringLiteral("Служба мессенджеров не запущена");
    rules.badDescriptorText = QStringLiteral("Некорректная настройка службы");
    rules.tooLargeText = QStringLiteral("Слишком большой ответ службы");
    rules.unreadableDescriptorText =
        QStringLiteral("Не удалось прочитать настройку службы мессенджеров. Перезапустите службу");
    rules.unreachableText =
        QStringLiteral("Не удалось связаться со службой мессенджеров. Запустите службу и обновите состояние");
    rules.timeoutText = QStringLiteral("Служба мессенджеров не ответила вовремя. Обновите состояние");
    rules.badAnswerText = QStringLiteral("Служба мессенджеров прислала непонятный ответ");
    // connectLimit keeps its default of 5 s, so call allows 5 + 70 + 70 = 145 s in total.
    // headLimit also serves as the send limit there, so lowering it shortens the time for uploads
    // too.
    rules.headLimit = std::chrono::seconds(70);
    rules.bodyLimit = std::chrono::seconds(70);
    // 2097152 bytes: an answer of exactly this size is still taken, one byte more fails with
    // tooLargeText.
    rules.bodyCap = 2 * 1024 * 1024;
    // The text form of the code: a missing "error" reads "null" and meets the default.
    rules.errorText = [](const Json &error) {
        // A string is taken out raw because its JSON form would keep the quotes and match no key
        // in the table.
        return _errorText(error.is_string() ? fromStd(error.get<std::string>()) : fromStd(compactJson(error)));
    };
    return rules;
}

QString MessagingLocalApi::_errorText(const QString &code)
{
    static const QHash<QString, QString> texts = {
        {QStringLiteral("contacts_permission_denied"), QStringLiteral("Сначала разрешите чтение контактов и сохраните права")},
        {QStringLiteral("messaging_permission_denied"),
         QStringLiteral("Отправка не разрешена или права изменились. Проверьте получателя и разрешения")},
        {QStringLiteral("messenger_account_changed"), QStringLiteral("Аккаунт изменился. Выдайте разрешения заново")},
        {QStringLiteral("invalid_send"), QStringLiteral("Добавьте текст или файл. Черновик мог устареть")},
        {QStringLiteral("telegram_app_credentials_required"),
         QStringLiteral("Для тестового подключения нужны параметры Telegram-приложения")},
        {QStringLiteral("use_exact_telegram_username_or_me"), QStringLiteral("Укажите точный @username или me для «Избранного»")},
        {QStringLiteral("invalid_attachment"), QStringLiteral("Выберите документ поддерживаемого формата до 25 МиБ")},
        {QStringLiteral("messenger_operation_failed"),
         QStringLiteral("Мессенджер не выполнил операцию. Проверьте вход и подключение")},
    };
    // Keys match whole and case-sensitively; an unlisted code gets this general text, and the code
    // itself is not shown.
    return texts.value(code, QStringLiteral("Операция не выполнена. Проверьте подключение, адрес и разрешения"));
}

QCoro::Task<Json> MessagingLocalApi::request(QString path, QByteArray method, std::optional<Json> value,
                                             std::optional<QByteArray> bytes) const
{
    LocalServiceBody body;
    // Presence decides, not length: an empty but given array is still sent as
    // application/octet-stream. With neither argument, the body stays empty and no content type is
    // set.
    if (bytes)
        body.bytes = std::move(bytes);
    else
        body.value = std::move(value);
    co_return co_await LocalServiceConnection::call(_folder, rules(), method, path, std::move(body));
}

QCoro::Task<> MessagingLocalApi::start() const
{
    QStringList arguments;
    arguments << QStringLiteral("--user") << QStringLiteral("start") << kUnit;
    const ProcessResult result = co_await ChildProcess::run(QStringLiteral("systemctl"), arguments, kStartLimitMs);
    if (!result.started)
        throw PlatformFailure(QStringLiteral("Не удалось запустить systemctl. Службы пользователя на этом компьютере недоступны"));
    // A time-out, a crash and any non-zero exit code all read as "not installed". A normal return
    // means only that systemctl exited with 0; the descriptor is not checked here, so the next
    // request can still fail with missingText.
    if (result.timedOut || result.crashed || result.exitCode != 0)
        throw FormatFailure(notInstalledText());
}

bool MessagingLocalApi::isProvider(const QString &key)
{
    // Exact, lower-case match: "Telegram" is refused.
    return key == QLatin1String("telegram") || key == QLatin1String("whatsapp");
}

QString MessagingLocalApi::providerPath(const QString &prefix, const QString &provider)
{
    if (!isProvider(provider))
        throw FormatFailure(QStringLiteral("Неизвестный мессенджер. Выберите Telegram или WhatsApp"));
    return prefix + provider;
}

QString MessagingLocalApi::confirmPath(const Json &itemId)
{
    // An integer id such as 42 becomes "42"; a fraction, null, object or missing text leaves the
    // id empty and is refused below.
    const QString id = itemId.is_string() ? fromStd(itemId.get<std::string>())
                       : itemId.is_number_integer() ? fromStd(itemId.dump())
                                                    : QString();
    // "." and ".." stay dot segments even when encoded; nothing else can leave the
    // segment once "/" "?" "#" and "%" are encoded.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        throw FormatFailure(QStringLiteral("Служба прислала отправку с неверным номером. Обновите состояние"));
    // The id "a/b" gives "/api/confirm/a%2Fb", still one segment.
    return QStringLiteral("/api/confirm/") + queryValue(id);
}

QString MessagingLocalApi::queryValue(const QString &value)
{
    // Encode a value once only, since "%" is encoded as well: "a b&c" gives "a%20b%26c", and a
    // second pass would turn "%20" into "%2520". The result is pure ASCII, so fromLatin1 loses
    // nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(value, "!*'()"));
}

} // namespace tessary
