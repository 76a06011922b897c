/*
 * Chooses one capture source from the sound server's list. Monitors and entries that are not
 * objects are dropped, then rules of falling strictness are tried on the rest. The earliest rule
 * that some source meets decides, and list order settles ties within a rule.
 */
#include "voice/linuxmicrophone.h"

#include "common/failurekinds.h"

#include <functional>

namespace tessary {
namespace {

QString sourceName(const Json &source)
{
    return jsonString(source, "name");
}

// One sign is enough: the name's suffix, the device class or a named monitored output.
bool isMonitor(const Json &source)
{
    return sourceName(source).endsWith(QLatin1String(".monitor"))
           || jsonString(jsonObject(source, "properties"), "device.class") == QLatin1String("monitor")
           || !jsonString(source, "monitor_source").isEmpty();
}

bool isMuted(const Json &source)
{
    return jsonMember(source, "mute") == Json(true);
}

// A source whose every port reports "not available" is unplugged; a source without a
// port list, with an empty one, or with a port that says nothing counts as connected.
bool isConnected(const Json &source)
{
    const Json ports = jsonMember(source, "ports");
    if (!ports.is_array() || ports.empty())
        return true;
    for (const Json &port : ports) {
        // One port that is not "not available" is enough, so a source with an unplugged jack and a
        // working built-in port is connected.
        if (port.is_object() && jsonString(port, "availability") != QLatin1String("not available"))
            return true;
    }
    return false;
}

} // namespace

Json selectLinuxMicrophone(const Json &sources, const QString &defaultName)
{
    std::vector<Json> candidates;
    if (sources.is_array()) {
        for (const Json &source : sources) {
            if (source.is_object() && !isMonitor(source))
                candidates.push_back(source);
        }
    }
    if (candidates.empty())
        throw FormatFailure(QStringLiteral("Микрофон не найден. Подключите его и проверьте настройки звука компьютера."));
    // The first rule looks at the name alone: an unplugged default is accepted, and a muted one is
    // picked and then refused below.
    const std::vector<std::function<bool(const Json &)>> rules = {
        [&defaultName](const Json &source) { return !defaultName.isEmpty() && sourceName(source) == defaultName; },
        [](const Json &source) { return !isMuted(source) && isConnected(source); },
        [](const Json &source) { return !isMuted(source); },
        [](const Json &) { return true; },
    };
    // Rules are the outer loop. With no default and the list A (unmuted, unplugged), B (unmuted,
    // connected), the second rule passes over A and returns B.
    for (const auto &rule : rules) {
        for (const Json &source : candidates) {
            if (!rule(source))
                continue;
            if (isMuted(source))
                throw FormatFailure(
                    QStringLiteral("Микрофон выключен в настройках звука. Включите его и повторите запись."));
            return source;
        }
    }
    return candidates.front();
}

} // namespace tessary
