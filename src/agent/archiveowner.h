#pragma once

#include <QCoroTask>
#include <QString>

namespace tessary {

// Binds the profile's local history to one relay account and network: the profile's
// "conversation-source-owner.json" holds {"schema":1,"scope":"<relay endpoint>|<network id>"}.
// Completes when the file names `scope`; writes it, owner-only, when there is none. Fails
// with "Некорректная привязка истории" when the file is a link, "История принадлежит другой
// сети" when it names another scope, and with the decoder's failure when it is damaged.
// An owner file is never replaced once written, and never seen half-written: it is written
// whole under a name of its own and then linked into place only if no owner file exists.
QCoro::Task<> ensureArchiveOwner(QString directory, QString scope);
// The same, done at once: it never waits, so no two claims of this program interleave.
void claimArchiveOwner(const QString &directory, const QString &scope);

QString archiveOwnerFile(const QString &directory);

// The copies a claim writes before it links one into place stay behind when the program
// is ended between the two; at the next start, under the profile's lock, they go.
void removeArchiveOwnerLeftovers(const QString &directory);

} // namespace tessary
