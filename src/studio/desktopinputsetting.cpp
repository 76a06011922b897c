/*
 * Reads and writes the full-access switch as a small JSON file in the profile folder. `read` never
 * reports trouble by throwing a standard exception: it returns the default, the stored value, or
 * an off reading marked as damaged. `write` lets failures through to its caller, so a switch that
 * was not saved can be noticed. Both go through `StateFile` with the same path and the same
 * link-refusal text.
 */
#include "studio/desktopinputsetting.h"

#include "common/failure.h"
#include "common/json.h"
#include "common/statefile.h"

#include <QFileInfo>

namespace tessary {

namespace {

const QString kLinkRefused = QStringLiteral("Файл настройки доступа не должен быть ссылкой");

} // namespace

QString DesktopInputSetting::filePath(const QString &profileDirectory)
{
    return profileDirectory + QStringLiteral("/desktop-input.json");
}

QString DesktopInputSetting::damagedText()
{
    return QStringLiteral("Настройка полного доступа повреждена или недоступна. Действия помощника будут "
                          "подтверждаться.");
}

DesktopInputSetting::Reading DesktopInputSetting::read(const QString &profileDirectory)
{
    const QString path = filePath(profileDirectory);
    // A missing file gives the default reading: access on, not damaged.
    if (!StateFile::exists(path))
        return {};
    // Off and damaged, the shared result for each failure below.
    Reading closed{false, true};
    std::optional<QByteArray> bytes;
    try {
        // The size cap bounds what is loaded for a file that holds a single flag.
        bytes = StateFile::read(path, kLinkRefused, 4 * StateFile::KiB);
    } catch (const std::exception &) {
        return closed;
    }
    if (!bytes)
        return {};   // gone between the two looks: as if it never was
    const Json parsed = tryParseJson(*bytes);
    // The object test must come first, and the value must be a real boolean: 1 or "true" counts as
    // damaged rather than as on.
    if (!parsed.is_object() || !parsed.contains("full_access") || !parsed["full_access"].is_boolean())
        return closed;
    // A stored false gives off without the damaged mark, which tells a deliberate choice from a
    // broken file.
    return Reading{parsed["full_access"].get<bool>(), false};
}

void DesktopInputSetting::write(const QString &profileDirectory, bool fullAccess)
{
    // Built from scratch, so any other keys in the existing file are dropped.
    Json content = Json::object();
    content["full_access"] = fullAccess;
    StateFile::replace(filePath(profileDirectory), compactJsonBytes(content), kLinkRefused);
}

} // namespace tessary
