#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace tessary {

struct TessaryProject;

// One of the four small web programs the learning tab offers. A project made from it
// keeps the title as its example name, and is matched back to the example by that title.
struct LearningExample
{
    QString title;
    QString summary;
    QString prompt;     // the whole task, sent with the project's first message
    QString icon;
    QStringList checks; // what the learner tries after the first run

    // The composer text a choice prefills: "Хочу " + the title in lower case + ". " +
    // the summary + " Сделай рабочую версию и помоги мне её проверить."
    QString composerText() const;
    QVariantMap toVariant() const;

    // The fixed list, in the order the tab shows it.
    static const QList<LearningExample> &all();
    // The first example whose title is the project's example name.
    static std::optional<LearningExample> of(const TessaryProject &project);
    // The hub's `lessonPrompt`: the prompt of the project's example, if it has one.
    static std::optional<QString> promptFor(const TessaryProject &project);
};

} // namespace tessary
