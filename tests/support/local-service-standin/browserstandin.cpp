// The stand-in browser service: a policy of allowed sites, at most eight tabs, page
// openings whose outcome may be unknown until the owner reviews them, page texts and
// screenshots staged in the service's folder. State shape (see browserSeed):
//   "enabled", "origins": [text…], "unknown": [request id…],
//   "tabs": [{"tab_id", "origin", "text"}…], "pages": {url: page text}, "next_tab"
// A navigation to a URL with "unknown" in it leaves its outcome unknown.
#include "localservicestandin.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QUrl>

namespace tessary::test {

namespace {

using Answer = std::pair<int, Json>;

Answer refused(int status, const char *code)
{
    return {status, Json{{"error", code}}};
}

bool exactOrigin(const std::string &origin)
{
    static const QRegularExpression pattern(QStringLiteral("\\Ahttps://[a-z0-9-]+(\\.[a-z0-9-]+)+\\z"));
    return pattern.match(QString::fromStdString(origin)).hasMatch();
}

std::string originOf(const QUrl &url)
{
    return (url.scheme() + QStringLiteral("://") + url.host()).toStdString();
}

// The result points into the state's own array, so it holds only until "tabs" is changed or
// replaced; null means no tab has that id.
Json *tabOf(Json &state, const Json &id)
{
    for (Json &tab : state["tabs"]) {
        if (tab.value("tab_id", Json()) == id)
            return &tab;
    }
    return nullptr;
}

// The checks run from the general to the particular and the first that fails decides the answer;
// the state changes only after all of them pass.
Answer navigate(Json &state, const Json &args)
{
    if (state.value("enabled", false) != true)
        return refused(403, "browser_disabled");
    // A single unreviewed outcome blocks every further navigation, whatever its site.
    if (!state["unknown"].empty())
        return refused(409, "unknown_requires_review");
    const QUrl url(QString::fromStdString(args.value("url", std::string())));
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return refused(400, "invalid_https_url");
    const std::string origin = originOf(url);
    bool granted = false;
    for (const Json &allowed : state["origins"])
        granted = granted || allowed == Json(origin);
    if (!granted)
        return refused(403, "site_not_granted");
    // Eight open tabs are allowed, so the ninth opening is refused until one is closed or the
    // policy is set again.
    if (state["tabs"].size() >= 8)
        return refused(409, "tab_limit");
    // The answer is still 200 and no tab is opened; the stored request id is what a later review
    // must name.
    if (url.toString().contains(QLatin1String("unknown"))) {
        state["unknown"].push_back(args.value("request_id", std::string()));
        return {200, Json{{"state", "unknown"}}};
    }
    // The counter only grows here: with 3 stored, the tab becomes "tab-3" and 4 is kept, so
    // closing a tab does not free its id.
    const int next = state.value("next_tab", 1);
    state["next_tab"] = next + 1;
    // Pages are looked up by the full URL as QUrl writes it; a URL without an entry gets a text
    // that names it.
    const std::string text = state["pages"].value(url.toString().toStdString(),
                                                  std::string("Страница ") + url.toString().toStdString());
    state["tabs"].push_back(Json{{"tab_id", "tab-" + std::to_string(next)}, {"origin", origin}, {"text", text}});
    return {200, Json{{"state", "completed"}}};
}

// A picture of the tab's page, as a browser engine would stage it in its folder.
std::string stageScreenshot(const QString &folder, const Json &tab)
{
    const QString staged = QDir(folder).filePath(QStringLiteral("staged"));
    QDir().mkpath(staged);
    QImage image(640, 400, QImage::Format_RGB32);
    image.fill(QColor(0xEC, 0xEF, 0xF1));
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, 640, 56), QColor(0x1E, 0x88, 0xE5));
    painter.setPen(Qt::white);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 18));
    painter.drawText(QRect(20, 0, 600, 56), Qt::AlignVCenter, QString::fromStdString(tab.value("origin", std::string())));
    painter.setPen(QColor(0x26, 0x32, 0x38));
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 14));
    painter.drawText(QRect(20, 80, 600, 300), Qt::TextWordWrap, QString::fromStdString(tab.value("text", std::string())));
    // Painting must be finished before the image is written out.
    painter.end();
    // The file is named after the tab, so a second screenshot of "tab-3" replaces the first.
    const QString path = QDir(staged).filePath(QString::fromStdString(tab.value("tab_id", std::string())) + ".png");
    image.save(path, "PNG");
    return path.toStdString();
}

} // namespace

// Starts disabled with no granted site, so navigation is refused until a policy is put.
Json LocalServiceStandin::browserSeed()
{
    Json state = Json::object();
    state["enabled"] = false;
    state["origins"] = Json::array();
    state["unknown"] = Json::array();
    state["tabs"] = Json::array();
    state["pages"] = Json::object();
    state["next_tab"] = 1;
    return state;
}

std::pair<int, Json> LocalServiceStandin::serveBrowser(const Request &request)
{
    const Json body = request.json();
    if (request.method == "GET" && request.path == "/api/status")
        return {200, Json{{"enabled", state["enabled"]}, {"origins", state["origins"]}, {"unknown", state["unknown"]}}};
    if (request.method == "PUT" && request.path == "/api/policy") {
        const Json origins = body.value("origins", Json::array());
        // Every origin is checked before anything is stored, so one bad entry leaves the previous
        // policy and tabs untouched.
        for (const Json &origin : origins) {
            if (!origin.is_string() || !exactOrigin(origin.get<std::string>()))
                return refused(400, "exact_origins_required");
        }
        state["enabled"] = body.value("enabled", false) == true;
        state["origins"] = origins;
        // A new policy closes all tabs, even those on sites still granted; unreviewed requests and
        // the tab counter stay.
        state["tabs"] = Json::array();
        return {200, Json::object()};
    }
    if (request.method == "POST" && request.path == "/api/review") {
        Json kept = Json::array();
        // An id that is not in the list removes nothing and is still answered with 200.
        for (const Json &id : state["unknown"]) {
            if (id != body.value("request_id", Json()))
                kept.push_back(id);
        }
        state["unknown"] = kept;
        return {200, Json::object()};
    }
    if (request.method != "POST" || request.path != "/api/action")
        return refused(404, "not_found");
    const std::string action = body.value("action", std::string());
    const Json args = body.value("args", Json::object());
    if (action == "browser.tabs") {
        Json tabs = Json::array();
        for (const Json &tab : state["tabs"])
            tabs.push_back(Json{{"tab_id", tab["tab_id"]}, {"origin", tab["origin"]}});
        return {200, Json{{"tabs", tabs}}};
    }
    if (action == "browser.navigate")
        return navigate(state, args);
    // The remaining actions work on an existing tab, so a bad tab id is answered with 404 before
    // the action's name is looked at.
    Json *tab = tabOf(state, args.value("tab_id", Json()));
    if (!tab)
        return refused(404, "tab_not_found");
    if (action == "browser.snapshot")
        return {200, Json{{"text", (*tab)["text"]}}};
    if (action == "browser.screenshot")
        return {200, Json{{"local_staged_path", stageScreenshot(_folder, *tab)}}};
    if (action == "browser.close") {
        // The list is rebuilt aside because tab points into the old one, which must stay intact
        // until the last comparison.
        Json kept = Json::array();
        for (const Json &other : state["tabs"]) {
            if (other["tab_id"] != (*tab)["tab_id"])
                kept.push_back(other);
        }
        state["tabs"] = kept;
        return {200, Json::object()};
    }
    return refused(400, "unknown_action");
}

} // namespace tessary::test
