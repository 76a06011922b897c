#pragma once

#include <QDeadlineTimer>
#include <QString>

namespace tessary {

// The pairing invitation a host made last, kept beside its link while the invitation is
// valid: the pairing card is made anew each time its settings tab opens, and a code a
// person is about to scan must not vanish with a switch of tabs. The broker makes every
// invitation valid for ten minutes; a kept one is given out for the same network only and
// never past that time, and a sign-out forgets it.
class KeptInvite
{
public:
    static constexpr qint64 kValidMs = 10 * 60 * 1000;

    void keep(const QString &network, const QString &link, qint64 validMs = kValidMs);
    void forget();
    // A console has paired with the invitation of this id: used once, it is used up, and
    // forgotten when it is the kept one. True when it was.
    bool used(const QString &invitationId);
    // The invitation for this network while it is valid; else nothing.
    QString link(const QString &network) const;
    // Milliseconds until the kept invitation runs out; 0 when there is none.
    qint64 remainingMs() const;

private:
    QString _network;
    QString _link;
    QString _id;
    QDeadlineTimer _valid;
};

} // namespace tessary
