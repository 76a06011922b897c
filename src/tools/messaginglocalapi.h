#pragma once

#include "common/json.h"
#include "tools/localserviceconnection.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>

namespace tessary {

// The client of the local messaging service (Telegram and WhatsApp) in the data
// directory's "messaging" folder. It keeps nothing between calls: every request reads the
// descriptor again and has a connection of its own.
class MessagingLocalApi
{
public:
    explicit MessagingLocalApi(QString folder);

    QString folder() const { return _folder; }

    static QString notInstalledText();
    // What installing the service takes and how the program finds it, for a person who
    // met `notInstalledText`; `folder` is where its descriptor is looked for.
    static QString installHint(const QString &folder);

    // The answer object of one call. When both are given, `bytes` is sent and `value`
    // ignored. Failures: see LocalServiceConnection; an answer other than 200 fails with
    // the error table's text for its "error".
    QCoro::Task<Json> request(QString path, QByteArray method = "GET", std::optional<Json> value = {},
                              std::optional<QByteArray> bytes = {}) const;
    // Starts the service's user unit; "Служба мессенджеров ещё не установлена" when that
    // fails.
    QCoro::Task<> start() const;

    // The error table: the Russian text for the code in an answer's "error".
    static QString _errorText(const QString &code);
    static LocalServiceRules rules();

    // Paths that carry a value of the service's or the screen's. A provider key is one of
    // the two the service knows; an outbox id is put in as one percent-encoded segment.
    // Anything else is refused before a request is made, so no value can address
    // another endpoint.
    static QString providerPath(const QString &prefix, const QString &provider);
    static QString confirmPath(const Json &itemId);
    // A query value as a URI component: UTF-8, and all but letters, digits and
    // - _ . ! ~ * ' ( ) percent-encoded.
    static QString queryValue(const QString &value);

    static bool isProvider(const QString &key);

    static constexpr int kStartLimitMs = 60 * 1000;
    static inline const QString kUnit = QStringLiteral("tessary-messaging.service");

private:
    QString _folder;
};

} // namespace tessary
