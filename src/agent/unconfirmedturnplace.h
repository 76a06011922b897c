#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace tessary {

// Where the turn that the unfinished-turn journal still holds was given: the chat of the
// profile bound to its agent thread and that chat's folder, read from the projects file
// ("environment.json") so that a person knows what to look at. Nothing when the file or
// the chat is not there.
struct UnconfirmedTurnPlace
{
    QString title;    // the chat's title, else its name
    QString folder;

    static QCoro::Task<std::optional<UnconfirmedTurnPlace>> find(QString profileDirectory, QString threadId);
    // The same, at once, for a worker thread.
    static std::optional<UnconfirmedTurnPlace> read(const QString &profileDirectory, const QString &threadId);
};

} // namespace tessary
