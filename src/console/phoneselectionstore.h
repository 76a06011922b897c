#pragma once

#include <QString>
#include <optional>

namespace tessary {

// The console's last selection, and the full-access wish.
struct PhoneSelection
{
    std::optional<QString> host;
    std::optional<QString> project;
    std::optional<QString> conversation;
};

// "phone-selection.json" and "phone-access.json" in the console's profile folder: small
// memories of the screen, written whole in place; a missing or unreadable file means the
// defaults, and a failed write is ignored.
class PhoneSelectionStore
{
public:
    explicit PhoneSelectionStore(QString profileDirectory);

    static QString selectionName() { return QStringLiteral("phone-selection.json"); }
    static QString accessName() { return QStringLiteral("phone-access.json"); }

    // What could be read before the first fault; a host or conversation id that could not
    // be used in a relay path counts as a fault, so it is never taken up.
    PhoneSelection readSelection() const;
    // True unless the file says "full_access": false.
    bool readFullAccess() const;

    // Both do nothing when the profile folder does not exist.
    void writeSelection(const PhoneSelection &selection) const;
    void writeFullAccess(bool fullAccess) const;

    bool profileExists() const;

private:
    QString _directory;
};

} // namespace tessary
