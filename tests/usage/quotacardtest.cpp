// The limits card over what a host published as its "quota", the way the console gets it:
// from the stand-in relay over real HTTP, through the console's conversation screen, into
// the card's QML. Shapes of that snapshot that no host of ours writes must be drawn, not
// crash the console.
#include "phonefixture.h"

#include "console/phonescreen.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_UsagePlugin)

using namespace tessary;
using namespace tessary::test;

namespace {

// The card as the console's settings sheet places it.
const QByteArray shell = R"(
import QtQuick
import Tessary.Studio
import Tessary.Usage

AppearanceApp {
    id: app
    property QtObject screen
    width: 420
    height: 900
    QuotaCard {
        objectName: "card"
        width: app.width
        snapshot: app.screen ? app.screen.quota : ({})
    }
}
)";

// Every text the card's labels show, top to bottom, visible ones only.
void collectTexts(QQuickItem *item, QStringList &texts)
{
    if (!item->isVisible())
        return;
    const QVariant text = item->property("text");
    if (item->inherits("QQuickText") && text.isValid() && !text.toString().isEmpty())
        texts.append(text.toString());
    // A column's children, the repeated ones included, stand in the order they are drawn.
    for (QQuickItem *child : item->childItems())
        collectTexts(child, texts);
}

} // namespace

class QuotaCardTest : public PhoneFixture
{
protected:
    void TearDown() override
    {
        window.reset();
        screen.reset();
        PhoneFixture::TearDown();
    }

    // The console shows host-1 whose published quota is `quota`, and the card draws it.
    QStringList drawn(const Json &quota)
    {
        console.hosts["host-1"]["quota"] = quota;
        if (!screen) {
            startScreen();
            screen = std::make_unique<PhoneScreen>(controls.get());
            show();
        } else {
            poll();
        }
        QStringList texts;
        if (auto *card = window ? window->findChild<QQuickItem *>(QStringLiteral("card")) : nullptr)
            collectTexts(card, texts);
        return texts;
    }
    void show()
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData(shell, QUrl(QStringLiteral("qrc:/test/QuotaCardShell.qml")));
        QVariantMap properties;
        properties.insert(QStringLiteral("screen"), QVariant::fromValue<QObject *>(screen.get()));
        window.reset(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties)));
        ASSERT_TRUE(window) << component.errorString().toStdString();
    }

    QQmlEngine engine;
    std::unique_ptr<PhoneScreen> screen;
    std::unique_ptr<QQuickWindow> window;
};

TEST_F(QuotaCardTest, AHostsQuotaOfAnyShapeIsDrawnAndNeverEndsTheConsole)
{
    const QString title = QStringLiteral("Остаток лимитов Codex");
    const QString none = QStringLiteral("Лимиты пока недоступны. Подключите Codex на компьютере.");
    const QString unreported = QStringLiteral("Остаток для этого лимита не сообщён");
    struct Case
    {
        const char *name;
        const char *quota;
        QStringList texts;
    };
    const Case cases[] = {
        {"a good snapshot",
         R"({"buckets":[{"id":"codex","name":"Codex","primary":{"usedPercent":37.5,"windowDurationMins":300},"secondary":null}]})",
         {title, QStringLiteral("Codex"), QStringLiteral("5 ч.: осталось 63%")}},
        {"an empty window", R"({"buckets":[{"name":"Codex","primary":{}}]})", {title, QStringLiteral("Codex"), unreported}},
        {"a share as text beside a good one",
         R"({"buckets":[{"name":"Codex","primary":{"usedPercent":"40"},"secondary":{"usedPercent":100,"windowDurationMins":10080}}]})",
         {title, QStringLiteral("Codex"), QStringLiteral("7 дн.: осталось 0%")}},
        {"numbers of hundreds of digits",
         R"({"buckets":[{"name":"Codex","primary":{"usedPercent":1e300,"windowDurationMins":5},"secondary":{"usedPercent":10,"windowDurationMins":1e300,"resetsAt":1e300}}]})",
         {title, QStringLiteral("Codex"), QStringLiteral("Окно: осталось 90%")}},
        {"windows that are no maps", R"({"buckets":[{"name":"Codex","primary":7,"secondary":[{}]}]})",
         {title, QStringLiteral("Codex"), unreported}},
        {"buckets that are no maps", R"({"buckets":[null,"x",[]]})", {title}},
        {"buckets that are no list", R"({"buckets":{"usedPercent":5}})", {title, none}},
        {"no quota at all", "null", {title, none}},
        {"an error that is no text", R"({"buckets":[],"error":{"x":1}})",
         {title, none, QStringLiteral("{\"x\":1}")}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(drawn(Json::parse(each.quota)), each.texts);
    }
}
