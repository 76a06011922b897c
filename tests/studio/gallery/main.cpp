// The studio's conversation pieces alone in one window, on fixture data: message cards, a
// long history, the pane row with its sidebar, and the sidebar by itself. The chat-list
// actions are stand-ins that answer after a short wait, as the agent would.
#include "studio/style/windowlook.h"
#include "galleryrecord.h"

#include "agent/rpcfailure.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "studio/appearancecontroller.h"
#include "studio/conversationsidebarstate.h"
#include "studio/sidebarconversations.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>

// Statically linked QML modules need these references; without them the linker may drop the
// plugins and their imports fail.
Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)

using namespace tessary;
using namespace std::chrono_literals;

namespace {

// The second project has a blank title, an empty name and no thread, which leaves its directory as
// the only telling field. The others carry thread ids that chats can be matched against.
QVariantList projects()
{
    return {
        QVariantMap{{"id", "p-site"}, {"title", "Сайт пекарни"}, {"name", "bakery-site"},
                    {"directory", "/home/anna/Projects/bakery-site"}, {"thread_id", "t-site"}},
        QVariantMap{{"id", "p-notes"}, {"title", "  "}, {"name", ""}, {"directory", "/home/anna/Документы/заметки"}},
        QVariantMap{{"id", "p-report"}, {"title", "Годовой отчёт"}, {"directory", "/home/anna/work/PROJ-2024/report"},
                    {"thread_id", "t-report"}},
    };
}

// "t-site" repeats the thread id of the first project, so the merge meets one chat from both
// sides, here archived and not continuable. "vs-bare" has nothing but an id, to show an entry with
// its other fields missing.
QVariantList vscodeChats()
{
    return {
        QVariantMap{{"id", "t-site"}, {"name", "site chat"}, {"can_continue", false}, {"archived", true}},
        QVariantMap{{"id", "vs-letter"}, {"name", "Черновик письма"}, {"directory", "/home/anna/letters"},
                    {"can_continue", true}},
        QVariantMap{{"id", "vs-bare"}},
    };
}

QString labelOf(const QVariantMap &entry)
{
    return entry.value("label").toString();
}

// Opening the letter's chat meets another window writing to it.
QCoro::Task<bool> openChat(QPointer<ConversationSidebarState> sidebar, QPointer<GalleryRecord> record,
                           QVariantMap entry)
{
    // The window may close during the wait, so both guarded pointers are tested afterwards. The
    // entry is taken by value because the coroutine outlives the call that started it.
    co_await QCoro::sleepFor(250ms);
    // Thrown before anything is changed: the current chat and the record stay as they were.
    if (entry.value("vscode_id") == QVariant(QStringLiteral("vs-letter")))
        throw ThreadWriterConflict();
    if (sidebar)
        sidebar->setCurrentId(entry.value("id"));
    if (record)
        record->add("Открыт чат: " + labelOf(entry));
    co_return true;
}

// Ends in a failure on every call, after the same wait, and leaves the entries set by the staging
// below alone.
QCoro::Task<> refreshChats(QPointer<GalleryRecord> record)
{
    co_await QCoro::sleepFor(250ms);
    throw Failure(QStringLiteral("Список чатов VS Code недоступен: помощник не подключён"));
}

// Unlike opening, reading the history leaves the current chat where it is and only writes to the
// record.
QCoro::Task<bool> readChat(QPointer<GalleryRecord> record, QVariantMap entry)
{
    co_await QCoro::sleepFor(250ms);
    if (record)
        record->add("Вся переписка: " + labelOf(entry));
    co_return true;
}

void stage(ConversationSidebarState &sidebar, GalleryRecord &record, bool switching)
{
    sidebar.setEntries(sidebarConversations(projects(), vscodeChats()));
    sidebar.setCurrentId(QStringLiteral("p-site"));
    sidebar.setSwitchingEnabled(switching);
    QPointer<ConversationSidebarState> state(&sidebar);
    QPointer<GalleryRecord> log(&record);
    // These lambdas are not coroutines themselves. They pass copies of the guarded pointers into
    // the coroutine's own frame, so a suspended action does not depend on the lambda's captures.
    sidebar.setOnOpen([state, log](QVariantMap entry) { return openChat(state, log, entry); });
    sidebar.setOnRefresh([log]() { return refreshChats(log); });
    sidebar.setOnReadHistory([log](QVariantMap entry) { return readChat(log, entry); });
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("studio-gallery"));
    tessary::WindowLook::prepare();

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"scene", "cards, history, workspace, sidebar, appearance, updates, controls or undrawn", "scene", "cards"});
    parser.addOption({"data", "a data folder: the palette is stored there, the profile is its \"studio\"", "data"});
    parser.addOption({"palette", "a palette id; none: the fixed design colours", "palette"});
    parser.addOption({"width", "window width", "width", "1200"});
    parser.addOption({"height", "window height", "height", "800"});
    parser.addOption({"switching", "on or off: whether chats can be switched", "switching", "on"});
    // Ends the process itself on --help or an unknown option, so the code below runs with a valid
    // command line.
    parser.process(application);

    const QString data = parser.value("data");
    // With a data folder the palette is read from and stored in it; else it lives in memory.
    std::unique_ptr<AppearanceController> owned = data.isEmpty() ? std::make_unique<AppearanceController>()
                                                                 : std::make_unique<AppearanceController>(data);
    AppearanceController &appearance = *owned;
    // The stored palette is loaded first, so that one given on the command line is applied over
    // it.
    appearance.load();
    if (parser.isSet("palette"))
        appearance.applyTheme(parser.value("palette"));
    // Without a data folder there is no profile, and the window receives a null pointer for it.
    std::unique_ptr<TessaryController> profile;
    if (!data.isEmpty())
        profile = std::make_unique<TessaryController>(data + QStringLiteral("/studio"));
    // The record, the sidebar and the objects above are declared before the engine, so they are
    // destroyed after it and the QML never outlives what it shows.
    GalleryRecord record;
    ConversationSidebarState sidebar;
    // Any value except "off" counts as on: "--switching no" still allows switching.
    stage(sidebar, record, parser.value("switching") != QLatin1String("off"));
    // Adding replaces the text, so the old line is read and handed back with the ending: "Вся
    // переписка: X" becomes "Вся переписка: X · готово".
    QObject::connect(&sidebar, &ConversationSidebarState::done, &record,
                     [&record] { record.add(record.text() + " · готово"); });

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Given before loading, so the values are there when the window is created. A width or height
    // that is not a number becomes 0.
    engine.setInitialProperties({{"scene", parser.value("scene")},
                                 {"controller", QVariant::fromValue(&appearance)},
                                 {"sidebarState", QVariant::fromValue(&sidebar)},
                                 {"record", QVariant::fromValue(&record)},
                                 {"profile", QVariant::fromValue(profile.get())},
                                 {"width", parser.value("width").toInt()},
                                 {"height", parser.value("height").toInt()}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tessary/Gallery/GalleryWindow.qml")));
    // The document comes from the program's own resources and is loaded by now. An empty list
    // means the QML failed, and the program exits with 1 instead of running on without a window.
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    // The role tells the window apart on the display before it is mapped.
    window->setProperty("_q_xcb_wm_window_role", QByteArray("gallery"));
    window->show();
    return application.exec();
}
