#pragma once

#include <QString>

namespace tessary {

// The full-access switch of the studio's composer, kept in the profile's
// "desktop-input.json" as {"full_access": bool}. It fails closed: only a missing file
// means the default (on); a file that is there but cannot be read, parsed or understood,
// or that is a symbolic link, means off, and the composer says so.
class DesktopInputSetting
{
public:
    struct Reading
    {
        bool fullAccess = true;
        bool damaged = false;   // present but unusable: read as off
    };

    static Reading read(const QString &profileDirectory);
    // Written whole through "desktop-input.json.tmp" and a rename; a symbolic link at
    // either name is refused. Throws Failure when the file could not be written.
    static void write(const QString &profileDirectory, bool fullAccess);

    static QString filePath(const QString &profileDirectory);
    static QString damagedText();
};

} // namespace tessary
