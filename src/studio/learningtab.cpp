#include "studio/learningtab.h"

#include "agent/tessarycontroller.h"
#include "studio/coachhome.h"
#include "studio/composertext.h"
#include "studio/learningexample.h"

#include <QPointer>

namespace tessary {

LearningTab::LearningTab(CoachHome *hub)
    : QObject(hub)
    , _hub(hub)
{
    connect(hub, &CoachHome::changed, this, &LearningTab::changed);
}

QVariantList LearningTab::examples()
{
    QVariantList list;
    for (const LearningExample &entry : LearningExample::all())
        list << entry.toVariant();
    return list;
}

void LearningTab::setWidth(qreal width)
{
    if (qFuzzyCompare(_width + 1, width + 1))
        return;
    _width = width;
    Q_EMIT widthChanged();
}

int LearningTab::columnsFor(qreal width)
{
    return width > 700 ? 2 : 1;
}

qreal LearningTab::cardWidthFor(qreal width)
{
    const int count = columnsFor(width);
    return (width - (count - 1) * gap()) / count;
}

bool LearningTab::chooseEnabled() const
{
    return !_hub->controller()->busy;
}

void LearningTab::chooseExample(int index)
{
    if (index < 0 || index >= LearningExample::all().size() || !chooseEnabled())
        return;
    _hub->guarded(doChooseExample(index));
}

QCoro::Task<> LearningTab::doChooseExample(int index)
{
    const LearningExample example = LearningExample::all().at(index);
    QPointer<CoachHome> hub(_hub);
    // Every choice is a new project, also for an example chosen before.
    QCoro::Task<> creating = hub->controller()->createProject(example.title, example.title);
    co_await creating;
    if (!hub || hub->disposed())
        co_return;
    hub->setTried(false);
    hub->setTab(0);
    // Nothing is sent: the learner reads the request first; the example's prompt goes
    // with the project's first message (the hub's `lessonPrompt`).
    hub->composer()->setText(example.composerText());
}

void LearningTab::createOwnProject()
{
    _hub->setTab(0);
    _hub->requestNewProject();
}

} // namespace tessary
