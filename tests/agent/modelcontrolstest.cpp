/*
 * Checks the logic behind a pair of choosers, one for the model and one for its effort: which
 * options are shown, which is selected and what a choice reports. The model list, current model
 * and current effort are set from outside. A choice only emits changed with the new pair, and the
 * selection moves once the owner sets the new values. The fixture records these reports, so tests
 * can compare what is shown with what is announced.
 */
#include "agent/modelcontrols.h"

#include <QList>
#include <QVariantMap>
#include <gtest/gtest.h>
#include <utility>

using namespace tessary;

namespace {

// Two visible models and one hidden; "gpt-fast" has no display name, efforts or default.
const char *modelList = R"([
  {"model":"gpt-5","displayName":"GPT-5","defaultReasoningEffort":"medium",
   "supportedReasoningEfforts":[{"reasoningEffort":"low"},"junk",{"reasoningEffort":7},{"reasoningEffort":"xhigh"},{"reasoningEffort":"medium"}]},
  {"model":"secret","displayName":"Hidden","hidden":true,"supportedReasoningEfforts":[{"reasoningEffort":"high"}]},
  {"model":"gpt-fast","hidden":false}
])";

struct Fixture
{
    ModelControls controls;
    // The reported pairs in order of arrival, model first; an invalid QVariant in second place
    // means no effort.
    QList<std::pair<QString, QVariant>> reported;

    Fixture(const QVariant &model, const QVariant &effort, const char *models = modelList)
    {
        controls.setModelsJson(Json::parse(models));
        controls.setModel(model);
        controls.setEffort(effort);
        // Connected only after the setters above have run, so the list holds nothing but reports
        // caused by the test itself.
        QObject::connect(&controls, &ModelControls::changed, &controls,
                         [this](const QString &m, const QVariant &e) { reported.append({m, e}); });
    }

    QStringList labels(const QVariantList &options) const
    {
        QStringList out;
        for (const QVariant &option : options)
            out.append(option.toMap().value(QStringLiteral("label")).toString());
        return out;
    }
};

} // namespace

TEST(ModelEfforts, ReadsOnlyTextEfforts)
{
    const Json models = Json::parse(modelList);
    // The bare "junk" and the numeric 7 are skipped without losing the entries after them. The
    // order of the list is kept, not sorted by strength, and effort indexes follow it.
    EXPECT_EQ(modelEfforts(models[0]), QStringList({"low", "xhigh", "medium"}));
    // A missing list, a null model and a list that is really a string all give an empty result
    // instead of an error.
    EXPECT_TRUE(modelEfforts(models[2]).isEmpty());
    EXPECT_TRUE(modelEfforts(Json()).isEmpty());
    EXPECT_TRUE(modelEfforts(Json::parse(R"({"supportedReasoningEfforts":"high"})")).isEmpty());
}

TEST(EffortLabel, Table)
{
    // An effort without a translation, such as "turbo", is shown under its own name, while an
    // absent one gets the default label.
    const QList<std::pair<std::optional<QString>, QString>> cases = {
        {QStringLiteral("none"), QStringLiteral("Без рассуждения")},
        {QStringLiteral("minimal"), QStringLiteral("Минимальный")},
        {QStringLiteral("low"), QStringLiteral("Быстрый")},
        {QStringLiteral("medium"), QStringLiteral("Обычный")},
        {QStringLiteral("high"), QStringLiteral("Глубокий")},
        {QStringLiteral("xhigh"), QStringLiteral("Очень глубокий")},
        {QStringLiteral("max"), QStringLiteral("Максимальный")},
        {QStringLiteral("turbo"), QStringLiteral("turbo")},
        {std::nullopt, QStringLiteral("По умолчанию")},
    };
    for (const auto &[effort, label] : cases)
        EXPECT_EQ(effortLabel(effort), label) << effort.value_or("<none>").toStdString();
    EXPECT_EQ(ModelControls::labelOfEffort(QVariant()), QStringLiteral("По умолчанию"));
}

TEST(ModelControls, ShowsVisibleModelsAndCurrentEffort)
{
    Fixture f(QStringLiteral("gpt-5"), QStringLiteral("xhigh"));
    // The hidden model is second in the JSON but takes no position here, so "gpt-fast" moves from
    // index 2 to index 1. Having no display name, it is labelled with its model name.
    EXPECT_EQ(f.labels(f.controls.modelOptions()), QStringList({"GPT-5", "gpt-fast"}));
    EXPECT_EQ(f.controls.modelOptions()[1].toMap().value("value"), QStringLiteral("gpt-fast"));
    EXPECT_EQ(f.controls.modelIndex(), 0);
    EXPECT_TRUE(f.controls.modelChooserEnabled());
    EXPECT_EQ(f.labels(f.controls.effortOptions()), QStringList({"Быстрый", "Очень глубокий", "Обычный"}));
    // Counted among the readable efforts only: low is 0, xhigh 1 and medium 2.
    EXPECT_EQ(f.controls.effortIndex(), 1);
    EXPECT_TRUE(f.controls.effortChooserEnabled());
    EXPECT_TRUE(f.controls.emptyNote().isEmpty());
}

TEST(ModelControls, EmptyListDisablesBothAndShowsNote)
{
    Fixture f(QStringLiteral("gpt-5"), QStringLiteral("low"), "[]");
    EXPECT_FALSE(f.controls.modelChooserEnabled());
    EXPECT_FALSE(f.controls.effortChooserEnabled());
    EXPECT_EQ(f.controls.emptyNote(), QStringLiteral("Список моделей появится после подключения обновлённого хоста."));
    // Only hidden models is the same as none.
    f.controls.setModelsJson(Json::parse(R"([{"model":"secret","hidden":true}])"));
    EXPECT_FALSE(f.controls.emptyNote().isEmpty());
    // Index 0 is already out of range when no model is visible, so the choice must be dropped.
    f.controls.chooseModel(0);
    EXPECT_TRUE(f.reported.isEmpty());
}

TEST(ModelControls, HiddenOrMissingCurrentModelLeavesChoosersEmpty)
{
    // A hidden model is treated like an unknown one. "secret" does list "high", the effort set
    // here, yet no efforts are offered for it. The model chooser stays enabled, so a visible model
    // can still be picked.
    for (const char *model : {"secret", "gone"}) {
        Fixture f(QString::fromLatin1(model), QStringLiteral("high"));
        EXPECT_EQ(f.controls.modelIndex(), -1) << model;
        EXPECT_TRUE(f.controls.effortOptions().isEmpty()) << model;
        EXPECT_EQ(f.controls.effortIndex(), -1) << model;
        EXPECT_FALSE(f.controls.effortChooserEnabled()) << model;
        EXPECT_TRUE(f.controls.modelChooserEnabled()) << model;
    }
}

TEST(ModelControls, UnlistedEffortLeavesEffortChooserEmptyButEnabled)
{
    // "max" is not among the efforts of gpt-5, so nothing is selected, but the chooser must stay
    // usable for picking one that is.
    Fixture f(QStringLiteral("gpt-5"), QStringLiteral("max"));
    EXPECT_EQ(f.controls.effortIndex(), -1);
    EXPECT_TRUE(f.controls.effortChooserEnabled());
}

TEST(ModelControls, ChoicesReportTheNewPair)
{
    Fixture f(QStringLiteral("gpt-fast"), QVariant());
    EXPECT_FALSE(f.controls.effortChooserEnabled());   // gpt-fast lists no efforts
    f.controls.chooseModel(0);                          // GPT-5 with its default effort
    f.controls.chooseModel(1);                          // gpt-fast has no default: no effort
    f.controls.chooseModel(5);                          // nothing chosen: nothing reported
    // Three calls give two reports, since index 5 lies beyond the two visible models.
    ASSERT_EQ(f.reported.size(), 2);
    EXPECT_EQ(f.reported[0].first, QStringLiteral("gpt-5"));
    EXPECT_EQ(f.reported[0].second, QVariant(QStringLiteral("medium")));
    EXPECT_EQ(f.reported[1].first, QStringLiteral("gpt-fast"));
    EXPECT_FALSE(f.reported[1].second.isValid());

    // The control keeps nothing: its shown model is still the creator's.
    EXPECT_EQ(f.controls.modelIndex(), 1);
    // An effort is reported together with the current model, so the model has to be set first.
    // Index 2 in the effort list of gpt-5 is "medium".
    f.controls.setModel(QStringLiteral("gpt-5"));
    f.controls.chooseEffort(2);
    ASSERT_EQ(f.reported.size(), 3);
    EXPECT_EQ(f.reported[2].first, QStringLiteral("gpt-5"));
    EXPECT_EQ(f.reported[2].second, QVariant(QStringLiteral("medium")));
}

TEST(ModelControls, DisabledShowsValuesButReportsNothing)
{
    Fixture f(QStringLiteral("gpt-5"), QStringLiteral("low"));
    f.controls.setEnabled(false);
    EXPECT_FALSE(f.controls.modelChooserEnabled());
    EXPECT_FALSE(f.controls.effortChooserEnabled());
    EXPECT_EQ(f.controls.modelIndex(), 0);
    EXPECT_EQ(f.controls.effortIndex(), 0);
    // Index 1 exists in both lists, so it is the disabled state alone that keeps these choices
    // from being reported.
    f.controls.chooseModel(1);
    f.controls.chooseEffort(1);
    EXPECT_TRUE(f.reported.isEmpty());
}

TEST(ModelControls, QmlListRoundTripAndNotifications)
{
    ModelControls controls;
    int views = 0;
    // Of the three setter calls below, the first list and the model each notify once and the
    // repeated list does not, which makes 2.
    QObject::connect(&controls, &ModelControls::viewChanged, &controls, [&] { ++views; });
    QVariantMap entry{{"model", "m1"}, {"displayName", "Модель 1"}};
    controls.setModels(QVariantList{entry});
    controls.setModels(QVariantList{entry});   // unchanged: no notification
    controls.setModel(QStringLiteral("m1"));
    EXPECT_EQ(views, 2);
    EXPECT_EQ(controls.models().size(), 1);
    EXPECT_EQ(controls.modelOptions()[0].toMap().value("label"), QStringLiteral("Модель 1"));
    EXPECT_EQ(controls.modelIndex(), 0);
}
