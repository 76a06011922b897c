#pragma once

#include "common/failurekinds.h"
#include "common/json.h"

#include <QString>

namespace tessary {

// "access.json" exists but cannot be read as settings. Its message says which file, for
// the person at this computer; another device is told only `code`.
class DamagedResourceSettings : public FormatFailure
{
public:
    using FormatFailure::FormatFailure;
    static QString code() { return QStringLiteral("unsafe_config"); }
};

// What this computer lets the other devices of its network see and do, kept per network
// and device: the folders granted for read-only browsing and the switch that lets voice
// messages play here. The two folder actions of the device resource commands are served
// strictly inside the granted folders and never through a symbolic link.
//
// Every refusal is a FormatFailure whose message is the code or sentence the requesting
// device and the screens turn into text; file-system errors pass through as they are.
class LocalResourceStore
{
public:
    static constexpr int maxRoots = 16;
    static constexpr int pageLimit = 20;
    static constexpr int maxEntries = 100000;
    static constexpr int maxNameLength = 180;
    static constexpr int maxPathLength = 1000;

    // `key` is the network id, "/" and the device id of the link's current sign-in.
    LocalResourceStore(QString profileDirectory, QString key);

    // The profile's "device-resources/" folder of this key; the command journals live in
    // it too.
    QString root() const;
    // "access.json" in the root.
    QString config() const;

    // The stored settings as they are, or {"voice_messages": false, "roots": []} when there
    // are none. A damaged or linked file is refused, never repaired.
    Json settings() const;
    // Stores the whole object through "access.json.new", leaving the old file until the
    // new one is complete.
    void save(const Json &settings) const;
    // Grants a folder (refusals in the order a person meets them; a folder granted
    // already changes nothing).
    void addRoot(const QString &path) const;
    // "file.resources" or "file.list" with its arguments.
    Json browse(const QString &action, const Json &arguments) const;

    static Json defaults();

private:
    Json roots(const Json &settings) const;
    Json listResources(const Json &settings) const;
    Json listFolder(const Json &settings, const Json &arguments) const;

    QString _profile;
    QString _key;
};

} // namespace tessary
