// The stand-in messaging service: Telegram and WhatsApp accounts that sign in by QR code
// or by login code, permissions with a revision, recipients, contacts, a Telegram chat
// history with files, attachments and an outbox. State shape (see messagingSeed):
//   "providers": {"telegram": provider record, "whatsapp": provider record}
//   "accounts": [account record …]
//   "contacts": {"telegram": [{"id","title"}…], "whatsapp": […]}
//   "history": {recipient id: [history item …]}
//   "outbox": [outbox item …], "attachments": {id: name}
//   "login_code", "two_factor_password", "next_id"
#include "localservicestandin.h"

#include "console/pairingqr.h"

#include <QBuffer>
#include <QUrl>

namespace tessary::test {

namespace {

using Answer = std::pair<int, Json>;

Answer refused(int status, const char *code)
{
    return {status, Json{{"error", code}}};
}

Answer ok(Json body = Json::object())
{
    return {200, std::move(body)};
}

// Returns a reference into the state, so writing through it changes the account itself; it must
// not be kept across a change to the accounts array. An unknown provider gives a shared null
// value, reset on each such call so that nothing written to it survives. Callers test for null
// first.
Json &accountOf(Json &state, const std::string &provider)
{
    static Json none;
    for (Json &account : state["accounts"]) {
        if (account.value("id", std::string()) == provider)
            return account;
    }
    none = Json();
    return none;
}

// A new account may do nothing until permissions are granted, and its sends need confirming.
Json freshAccount(const std::string &provider)
{
    return Json{{"id", provider},
                {"contacts_read", false},
                {"send_text", false},
                {"send_file", false},
                {"allow_any_recipient", false},
                {"history_read", false},
                {"download_files", false},
                {"require_confirmation", true},
                {"recipients", Json::array()},
                {"revision", 1}};
}

// One counter serves all prefixes, so a draft and then an upload get "out-1" and "file-2". A state
// without the counter starts at 1.
std::string nextId(Json &state, const char *prefix)
{
    const int next = state.value("next_id", 1);
    state["next_id"] = next + 1;
    return std::string(prefix) + std::to_string(next);
}

bool grants(Json &state, const std::string &provider, const char *key)
{
    const Json &account = accountOf(state, provider);
    // The object test comes first because value() throws on the null that stands for a missing
    // account.
    return account.is_object() && account.value(key, false) == true;
}

bool listed(const Json &account, const Json &id)
{
    for (const Json &recipient : account.value("recipients", Json::array())) {
        // Ids are compared as JSON values, so the number 5 does not match the string "5".
        if (recipient.value("id", Json()) == id)
            return true;
    }
    return false;
}

std::string lower(const std::string &text)
{
    // Goes through QString because the titles and texts are UTF-8 and may be Cyrillic, which a
    // bytewise conversion would leave unchanged.
    return QString::fromStdString(text).toLower().toStdString();
}

// The provider key at the end of a path, when the path is prefix + key.
std::string providerAt(const QByteArray &path, const char *prefix)
{
    if (!path.startsWith(prefix))
        return {};
    const std::string key = path.mid(qsizetype(strlen(prefix))).toStdString();
    // The rest of the path has to be a known key exactly: "/api/revoke/telegram" gives "telegram",
    // while "/api/revoke/telegram/x" gives an empty string, which the routes take as no match.
    return key == "telegram" || key == "whatsapp" ? key : std::string();
}

void signIn(Json &state, const std::string &provider, const char *label)
{
    Json &record = state["providers"][provider];
    record["state"] = "ready";
    record["label"] = label;
    record.erase("qr_png");
    // An account that already exists is kept with its permissions and revision, so signing in
    // again does not reset them.
    if (accountOf(state, provider).is_null())
        state["accounts"].push_back(freshAccount(provider));
}

Answer draft(Json &state, const Json &body)
{
    const std::string provider = body.value("account", std::string());
    Json &account = accountOf(state, provider);
    // The caller must name the revision it last saw. After a permission change or a revocation the
    // number has moved on, and a draft based on the old one gets a 409. A missing revision counts
    // as null and is refused too.
    if (account.is_null() || body.value("permission_revision", Json()) != account["revision"])
        return refused(409, "messenger_account_changed");
    const std::string text = body.value("text", std::string());
    const std::string attachment = body.value("attachment_id", std::string());
    if (text.empty() && attachment.empty())
        return refused(400, "invalid_send");
    // The recipient must be listed unless any recipient is allowed, and text and attachment each
    // need their own grant. A draft with both therefore needs both send_text and send_file.
    const bool allowed = (listed(account, body.value("recipient_id", Json())) || account["allow_any_recipient"] == true)
                         && (text.empty() || account["send_text"] == true)
                         && (attachment.empty() || account["send_file"] == true);
    if (!allowed)
        return refused(403, "messaging_permission_denied");
    Json item = Json::object();
    item["id"] = nextId(state, "out-");
    // Confirmation is skipped on an explicit false; any other value leaves the item waiting for
    // /api/confirm/.
    item["state"] = account["require_confirmation"] == false ? "sent" : "needs_confirmation";
    item["payload"] = Json{{"account", provider},
                           {"recipient_id", body.value("recipient_id", Json())},
                           {"text", text},
                           {"attachment_id", attachment}};
    // The name was stored under this id by /api/attachments; an unknown id gives a null name and
    // the draft still goes through.
    if (!attachment.empty())
        item["attachment_name"] = state["attachments"].value(attachment, Json());
    state["outbox"].push_back(item);
    return ok(Json{{"id", item["id"]}});
}

Answer history(Json &state, const Json &body)
{
    Json &account = accountOf(state, "telegram");
    const Json recipient = body.value("recipient_id", Json());
    // The recipient has to be listed here; allow_any_recipient, which is enough for a draft, does
    // not open the history.
    if (account.is_null() || account["history_read"] != true || !listed(account, recipient))
        return refused(403, "messaging_permission_denied");
    const std::string query = lower(body.value("query", std::string()));
    Json items = Json::array();
    for (const Json &item : state["history"].value(recipient.is_string() ? recipient.get<std::string>() : "", Json::array())) {
        // Text and file name are joined, so a query can match either of them.
        const std::string haystack = lower(item.value("text", std::string()) + ' '
                                           + item.value("attachment", Json::object()).value("name", std::string()));
        // Items keep their stored order and the limit counts matches, so a limit of 10 gives the
        // first 10 that match, not the last.
        if ((query.empty() || haystack.find(query) != std::string::npos) && int(items.size()) < body.value("limit", 10))
            items.push_back(item);
    }
    return ok(Json{{"items", items}});
}

} // namespace

// The result is a whole data URI, prefix included, so it can be used directly as an image source.
QString LocalServiceStandin::qrPng(const QString &text)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    PairingQr::render(text, 232).save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

Json LocalServiceStandin::messagingSeed()
{
    Json state = Json::object();
    // Telegram starts without app credentials, so its QR route refuses until /api/connect/telegram
    // has been given some. WhatsApp has no such step.
    state["providers"] = Json{{"telegram", Json{{"state", "login_required"}, {"app_configured", false}}},
                              {"whatsapp", Json{{"state", "login_required"}}}};
    state["accounts"] = Json::array();
    state["contacts"] = Json{{"telegram", Json::array({Json{{"id", "@anna_petrova"}, {"title", "Анна Петрова"}},
                                                      Json{{"id", "@buhgalter"}, {"title", "Бухгалтерия"}}})},
                             {"whatsapp", Json::array({Json{{"id", "+79161234567"}, {"title", "Мама"}}})}};
    state["history"] = Json::object();
    state["outbox"] = Json::array();
    state["attachments"] = Json::object();
    state["login_code"] = "12345";
    state["two_factor_password"] = "";
    state["next_id"] = 1;
    return state;
}

std::pair<int, Json> LocalServiceStandin::serveMessaging(const Request &request)
{
    // Parsed for all routes, uploads included, whose bytes need not be JSON; this relies on json()
    // not throwing on them.
    const Json body = request.json();
    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    // The way to follow a sign-in: the routes below change the provider records, and the new state
    // and QR picture appear here.
    if (method == "GET" && path == "/api/status")
        return ok(Json{{"providers", state["providers"]}, {"accounts", state["accounts"]}});
    if (method == "GET" && path == "/api/outbox")
        return ok(Json{{"items", state["outbox"]}});

    if (method == "POST" && path == "/api/connect/telegram") {
        Json &telegram = state["providers"]["telegram"];
        // Credentials are needed once. A later call without api_id passes because app_configured
        // is remembered, but a call that brings api_id must bring a non-empty api_hash as well.
        if (body.contains("api_id")) {
            if (body.value("api_id", 0) == 0 || body.value("api_hash", std::string()).empty())
                return refused(400, "telegram_app_credentials_required");
            telegram["app_configured"] = true;
        }
        if (telegram.value("app_configured", false) != true)
            return refused(400, "telegram_app_credentials_required");
        telegram["state"] = "connecting";
        return ok();
    }
    if (method == "POST" && path == "/api/telegram/qr") {
        Json &telegram = state["providers"]["telegram"];
        if (telegram.value("app_configured", false) != true)
            return refused(400, "telegram_app_credentials_required");
        telegram["state"] = "qr_required";
        // A new id goes into the text each time, so asking again gives a different picture.
        telegram["qr_png"] = qrPng(QStringLiteral("tg://login?token=") + QString::fromStdString(nextId(state, "qr-"))).toStdString();
        return ok();
    }
    if (method == "POST" && path == "/api/telegram/code") {
        // The number is checked for being there and is not stored; the code to enter is the
        // state's login_code, whatever the number.
        if (body.value("phone", std::string()).empty())
            return refused(400, "messenger_operation_failed");
        state["providers"]["telegram"]["state"] = "login_required";
        state["providers"]["telegram"].erase("qr_png");
        return ok();
    }
    if (method == "POST" && path == "/api/telegram/login") {
        if (body.value("code", std::string()) != state["login_code"].get<std::string>())
            return refused(400, "messenger_operation_failed");
        const std::string password = state["two_factor_password"];
        // Applies when the state holds a password. A missing or wrong one is answered with 200 and
        // "password_required", not an error, and the caller then repeats the request with code and
        // password together.
        if (!password.empty() && body.value("password", std::string()) != password) {
            state["providers"]["telegram"]["state"] = "password_required";
            return ok(Json{{"state", "password_required"}});
        }
        signIn(state, "telegram", "Анна Петрова");
        return ok(Json{{"state", "ready"}});
    }
    if (method == "POST" && path == "/api/connect/whatsapp") {
        // No route here takes WhatsApp further than this; a test completes the sign-in by editing
        // the state.
        state["providers"]["whatsapp"]["state"] = "qr_required";
        state["providers"]["whatsapp"]["qr_png"] = qrPng(QStringLiteral("whatsapp-link-") + QString::fromStdString(nextId(state, ""))).toStdString();
        return ok();
    }
    if (const std::string provider = providerAt(path, "/api/disconnect/"); method == "POST" && !provider.empty()) {
        // Replacing the whole record drops the label and the QR picture. app_configured is carried
        // over, so Telegram can sign in again without new credentials.
        state["providers"][provider] = Json{{"state", "login_required"},
                                            {"app_configured", state["providers"][provider].value("app_configured", true)}};
        // Without its account the provider loses its permissions, and the next sign-in starts
        // again at revision 1.
        Json kept = Json::array();
        for (const Json &account : state["accounts"]) {
            if (account.value("id", std::string()) != provider)
                kept.push_back(account);
        }
        state["accounts"] = kept;
        return ok();
    }
    if (const std::string provider = providerAt(path, "/api/revoke/"); method == "POST" && !provider.empty()) {
        Json &account = accountOf(state, provider);
        if (account.is_null())
            return refused(404, "messenger_operation_failed");
        // Read before the account is overwritten, because the fresh one starts at 1. An account at
        // revision 3 ends at 4, so drafts that name 3 are refused.
        const int revision = account["revision"].get<int>() + 1;
        account = freshAccount(provider);
        account["revision"] = revision;
        return ok();
    }
    if (const std::string provider = providerAt(path, "/api/permissions/"); method == "PUT" && !provider.empty()) {
        Json &account = accountOf(state, provider);
        if (account.is_null() || !body.is_object())
            return refused(404, "messenger_operation_failed");
        // A merge: permissions that the body leaves out keep their values.
        for (const auto &[key, value] : body.items()) {
            if (key != "expires")
                account[key] = value;
        }
        // Unlike the others, expires is set even when the body lacks it, so leaving it out clears
        // an earlier expiry to null.
        account["expires"] = body.value("expires", Json());
        account["revision"] = account["revision"].get<int>() + 1;
        return ok();
    }
    if (const std::string provider = providerAt(path, "/api/resolve/"); method == "POST" && !provider.empty()) {
        const std::string query = body.value("query", std::string());
        // Accepts the form of the name without looking at contacts or accounts: "@shop" resolves
        // to the id "@shop" with the title "shop", while a lone "@" is refused.
        if (provider == "telegram" && (query == "me" || (query.size() > 1 && query[0] == '@')))
            return ok(Json{{"id", query}, {"title", query == "me" ? "Избранное" : query.substr(1)}});
        // At least five characters counting the plus sign, so "+1234" passes and "+123" does not.
        if (provider == "whatsapp" && query.size() > 4 && query[0] == '+')
            return ok(Json{{"id", query}, {"title", query}});
        return refused(400, provider == "telegram" ? "use_exact_telegram_username_or_me" : "messenger_operation_failed");
    }
    if (const std::string provider = providerAt(path, "/api/contacts/"); method == "GET" && !provider.empty()) {
        if (!grants(state, provider, "contacts_read"))
            return refused(403, "contacts_permission_denied");
        const std::string query = lower(request.query(QStringLiteral("query")).toStdString());
        Json items = Json::array();
        for (const Json &contact : state["contacts"].value(provider, Json::array())) {
            // An empty query is found at position 0 of any title, so leaving it out lists all
            // contacts.
            if (lower(contact.value("title", std::string())).find(query) != std::string::npos)
                items.push_back(contact);
        }
        return ok(Json{{"items", items}});
    }
    if (method == "POST" && path == "/api/history/telegram")
        return history(state, body);
    if (method == "POST" && path == "/api/download/telegram") {
        if (!grants(state, "telegram", "download_files"))
            return refused(403, "messaging_permission_denied");
        for (const Json &item : state["history"].value(body.value("recipient_id", std::string()), Json::array())) {
            // A message without an attachment is passed over and ends as 404, like an unknown one.
            // The answer carries the file's name and no content.
            if (item.value("message_id", Json()) == body.value("message_id", Json()) && item.contains("attachment"))
                return ok(Json{{"attachment", Json{{"name", item["attachment"]["name"]}}}});
        }
        return refused(404, "messenger_operation_failed");
    }
    if (method == "POST" && path == "/api/attachments") {
        const std::string name = request.query(QStringLiteral("name")).toStdString();
        // The body is the file itself and its name comes in the query. Exactly 26214400 bytes
        // still pass, one more is refused.
        if (name.empty() || request.body.isEmpty() || request.body.size() > 25 * 1024 * 1024)
            return refused(400, "invalid_attachment");
        const std::string id = nextId(state, "file-");
        // The name is all that is kept, for draft() to look up.
        state["attachments"][id] = name;
        return ok(Json{{"id", id}, {"name", name}});
    }
    if (method == "POST" && path == "/api/drafts")
        return draft(state, body);
    if (method == "POST" && path.startsWith("/api/confirm/")) {
        // 13 is the length of "/api/confirm/"; the rest is the outbox id, percent-decoded.
        const std::string id = QUrl::fromPercentEncoding(path.mid(13)).toStdString();
        for (Json &item : state["outbox"]) {
            // Confirming the same item twice gives 404 the second time, since it is already "sent"
            // by then.
            if (item.value("id", std::string()) == id && item.value("state", std::string()) == "needs_confirmation") {
                item["state"] = "sent";
                return ok();
            }
        }
        return refused(404, "messenger_operation_failed");
    }
    // Also reached by a known path with the wrong method, so that is a 404 as well.
    return refused(404, "not_found");
}

} // namespace tessary::test
