#pragma once

#include <QString>
#include <QUrl>

namespace tessary {

// The sign-in and registration form's checks, in the order the page makes them; a value
// that fails gets the relay's kind of refusal (status 400) with the sentence the page
// shows, before anything is sent.
class NetworkSignInForm
{
public:
    struct Entry
    {
        QString username;
        QString password;
        QString repeat;
        QString deviceName;
        QString server;
        bool registering = false;
    };
    struct Checked
    {
        QString username;   // trimmed
        QString password;   // as typed
        QString deviceName; // trimmed
        QUrl base;          // ends in "/", so that relative paths resolve below it
    };

    static Checked check(const Entry &entry);
    static bool validUsername(const QString &name);
    static bool validRegistrationPassword(const QString &password);
    static QUrl relayAddress(const QString &server);
};

} // namespace tessary
