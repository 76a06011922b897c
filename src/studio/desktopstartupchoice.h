#pragma once

namespace tessary {

// How this computer is used, decided once at first run.
struct DesktopStartupChoice
{
    bool controlMode = false;          // the remote console instead of the assistant
    bool activationComplete = false;   // the device-setup wizard has finished
    bool fullAccess = false;           // full access chosen at first run

    static DesktopStartupChoice console() { return {true, true, false}; }
    static DesktopStartupChoice assistant(bool fullAccess) { return {false, false, fullAccess}; }

    // The studio was chosen but the device-setup wizard has not finished: the studio
    // window opens as the wizard.
    bool activationPending() const { return !controlMode && !activationComplete; }

    bool operator==(const DesktopStartupChoice &) const = default;
};

} // namespace tessary
