#pragma once

#include "common/json.h"
#include "tools/localserviceconnection.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>

namespace tessary {

// The client of the separate browser service in the data directory's "browser" folder:
// the one-call rules of the local services with the browser's own texts and limits. It
// keeps nothing between calls and never starts the service.
class BrowserLocalApi
{
public:
    explicit BrowserLocalApi(QString folder);

    QString folder() const { return _folder; }

    // The answer object of one call; `value` is sent as the JSON body.
    QCoro::Task<Json> request(QString path, QByteArray method = "GET", std::optional<Json> value = {}) const;
    // POST "/api/action" with {"action": "browser." + name, "args": args}.
    QCoro::Task<Json> action(QString name, Json args = Json::object()) const;

    // The error table, by an answer's "error"; only a text equal to a code matches.
    static QString _errorText(const Json &error);
    static LocalServiceRules rules();
    // What a call says when the service left no descriptor in its folder.
    static QString missingText();
    // What installing the service takes, for the person who meets that: it is a program of
    // its own, and it is found through the descriptor it keeps in `folder`.
    static QString installHint(const QString &folder);

    static inline const QString kExampleSite = QStringLiteral("https://example.org");
    static inline const QString kExamplePage = QStringLiteral("https://example.org/news");

private:
    QString _folder;
};

} // namespace tessary
