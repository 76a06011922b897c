/*
 * Sends one request at a time to the browser service, with the limits and Russian texts that
 * belong to it. action() wraps a name and its arguments in an object and hands it to request(),
 * which passes the folder and a fresh set of rules to LocalServiceConnection::call. Those rules
 * carry _errorText as the function that words an "error" value for the person.
 */
#include "tools/browserlocalapi.h"

#include <QHash>

namespace tessary {

BrowserLocalApi::BrowserLocalApi(QString folder)
    : _folder(std::move(folder))
{
}

QString BrowserLocalApi::missingText()
{
    return QStringLiteral("Служба браузера не установлена или не запущена");
}

QString BrowserLocalApi::installHint(const QString &folder)
{
    return QStringLiteral("Служба браузера — отдельная программа, в Тессари она не входит, и Тессари её не запускает. "
                          "Установите её собственным установщиком и запустите: пока она работает, в папке «%1» лежит "
                          "её файл подключения «local-connection.json», по нему Тессари её и находит. Затем нажмите "
                          "«Обновить».")
        .arg(folder);
}

// Built anew for every request, so nothing in it is shared between calls that overlap.
LocalServiceRules BrowserLocalApi::rules()
{
    LocalServiceRules rules;
    rules.missingText = missingText();
    rules.badDescriptorText = QStringLiteral("Некорректная настройка службы браузера");
    rules.tooLargeText = QStringLiteral("Слишком большой ответ браузера");
    // The screen shows one sentence for all of these (see BrowserSettings).
    const QString unreachable = QStringLiteral("Не удалось связаться со службой браузера");
    rules.unreadableDescriptorText = unreachable;
    rules.unreachableText = unreachable;
    rules.timeoutText = unreachable;
    rules.badAnswerText = unreachable;
    rules.headLimit = std::chrono::seconds(40);
    rules.bodyLimit = std::chrono::seconds(40);
    // 256 * 1024 is 262144.
    rules.bodyCap = 256 * 1024;
    rules.errorText = &BrowserLocalApi::_errorText;
    return rules;
}

QString BrowserLocalApi::_errorText(const Json &error)
{
    const QString addresses = QStringLiteral("Укажите адреса вида ") + kExampleSite
                              + QStringLiteral(", по одному на строку, без пути и порта");
    // Built once, on the first call. Codes that share an entry's text, such as the three about
    // addresses, must each have their own key, because the lookup compares the whole code.
    static const QHash<QString, QString> texts = {
        {QStringLiteral("site_not_granted"), QStringLiteral("Сначала добавьте сайт в разрешённые и сохраните настройки")},
        {QStringLiteral("unknown_requires_review"),
         QStringLiteral("Проверьте неопределённый результат перед новым открытием страницы")},
        {QStringLiteral("tab_limit"), QStringLiteral("Открыто восемь вкладок. Закройте ненужные")},
        {QStringLiteral("browser_disabled"), QStringLiteral("Включите отдельный браузер и сохраните настройки")},
        {QStringLiteral("invalid_policy"), addresses},
        {QStringLiteral("exact_origins_required"), addresses},
        {QStringLiteral("invalid_https_url"), addresses},
    };
    const QString fallback = QStringLiteral("Браузер не выполнил операцию. Проверьте разрешения и состояние службы");
    // Must come before get<std::string>(), which throws on a number, an object or null; those get
    // the general sentence, as an unlisted code does.
    if (!error.is_string())
        return fallback;
    return texts.value(fromStd(error.get<std::string>()), fallback);
}

QCoro::Task<Json> BrowserLocalApi::request(QString path, QByteArray method, std::optional<Json> value) const
{
    LocalServiceBody body;
    // An absent value stays absent, which differs from a present Json null.
    body.value = std::move(value);
    co_return co_await LocalServiceConnection::call(_folder, rules(), method, path, std::move(body));
}

QCoro::Task<Json> BrowserLocalApi::action(QString name, Json args) const
{
    // With the name "tabs" and the default arguments this becomes {"action": "browser.tabs",
    // "args": {}}.
    Json value = Json::object();
    value["action"] = toStd(QStringLiteral("browser.") + name);
    value["args"] = std::move(args);
    co_return co_await request(QStringLiteral("/api/action"), "POST", std::move(value));
}

} // namespace tessary
