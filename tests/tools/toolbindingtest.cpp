/*
 * Checks that an installed tool's binding is verified against the files and the interpreter it
 * describes, and that the verified tools become a thread's server configuration. The fixture lays
 * out a data directory in a temporary folder, and install() writes runtime files together with a
 * binding that matches them. A typical test then damages one thing and asks again, through check()
 * for one tool or browserToolsConfig() for both. Thrown errors are turned into an Outcome, so a
 * refusal, another error and an empty answer can be compared side by side. The runtime folder is
 * named by the binding's digest, so a test that edits the digest also changes where the files are
 * looked for.
 */
#include "tools/toolbinding.h"

#include "common/crypto.h"
#include "common/failure.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tessary;
using tessary::test::runSync;

namespace {

// How one call ended: its value, the text of a refusal, or another kind of error.
struct Outcome
{
    // Empty both when the call gave nothing and when it threw; the two texts below tell these
    // apart.
    std::optional<Json> value;
    QString refusal;
    QString otherError;
};

// Runs the task to its end before returning. Failure is caught first, so its message lands in
// `refusal` even if it also counts as a std::exception; anything thrown outside these two kinds
// passes through to the test.
Outcome outcomeOf(QCoro::Task<std::optional<Json>> task)
{
    Outcome outcome;
    try {
        outcome.value = runSync(std::move(task));
    } catch (const Failure &failure) {
        outcome.refusal = failure.message();
    } catch (const std::exception &error) {
        outcome.otherError = QString::fromUtf8(error.what());
    }
    return outcome;
}

// The same for the thread's tool configuration; `notice` takes the document tool's notice,
// `browserNotice` the browser's.
Outcome outcomeOf(QCoro::Task<ThreadTools> task, std::optional<QString> *notice = nullptr,
                  std::optional<QString> *browserNotice = nullptr)
{
    Outcome outcome;
    try {
        const ThreadTools tools = runSync(std::move(task));
        outcome.value = tools.config;
        // The notices are written only when the call returns. After a throw the caller's variables
        // keep what an earlier call left in them, so check the outcome before reading them.
        if (notice)
            *notice = tools.documentNotice;
        if (browserNotice)
            *browserNotice = tools.browserNotice;
    } catch (const Failure &failure) {
        outcome.refusal = failure.message();
    } catch (const std::exception &error) {
        outcome.otherError = QString::fromUtf8(error.what());
    }
    return outcome;
}

// The expected refusals are compared as whole strings, so a change of wording in the program has
// to be repeated here.
const QString documentsBroken = QStringLiteral("Проверка обработки документов не пройдена");
const QString browserBroken = QStringLiteral("Проверка браузерных инструментов не пройдена");
const QString documentsMalformed = QStringLiteral("Неполный комплект обработки документов");
const QString browserMalformed = QStringLiteral("Некорректная установка браузерных инструментов");

// The digest written independently of the code under test: the names here are ASCII, so the
// sorted compact JSON is easy to write by hand.
QString textOf(const Json &value)
{
    return fromStd(value.get<std::string>());
}

// Joins the sorted members by hand, without spaces, and hashes the text: {"b":"2","a":"1"} is
// hashed as {"a":"1","b":"2"}. Nothing is escaped, so a name or value with a quote or a backslash
// would give a wrong digest.
QString handDigest(const Json &files)
{
    QStringList names;
    for (auto it = files.begin(); it != files.end(); ++it)
        names.append(fromStd(it.key()));
    names.sort();
    QStringList members;
    for (const QString &name : names)
        members.append("\"" + name + "\":\"" + textOf(files[toStd(name)]) + "\"");
    return resourceHash(("{" + members.join(",") + "}").toUtf8());
}

// What differs between the two tools, so that one test body can run over both. The paths are
// relative to the data directory.
struct ToolSetup
{
    QString bindingPath;   // inside the data directory
    QString runtimeParent; // inside the data directory
    QStringList names;
    // The refusal expected when the binding's keys, names or value formats are wrong.
    QString malformed;
    // The refusal expected when the binding is well formed but a file or the interpreter does not
    // match it.
    QString broken;
};

// Must stay below the message constants it copies: globals in one file are initialised in the
// order they are defined.
const ToolSetup documentTool{"documents/binding.json", "runtime/document-tools",
                             ToolBinding::documentFileNames(), documentsMalformed, documentsBroken};
const ToolSetup browserTool{"browser/mcp-binding.json", "runtime/browser-tools",
                            ToolBinding::browserFileNames(), browserMalformed, browserBroken};

// A data directory with a "studio" profile and a stand-in interpreter file outside it. The
// interpreter is never run: the check only reads and hashes it.
class ToolBindingTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // Resolves links in the temporary path, since the tests compare whole paths as text and
        // also expect links on the way to a file to be refused.
        base = QFileInfo(tmp.path()).canonicalFilePath();
        data = base + "/data";
        profile = data + "/studio";
        python = base + "/bin/python3.11";
        ASSERT_TRUE(QDir().mkpath(profile));
        // install() hashes these same bytes for "python_sha256", and PerFileChecks writes them
        // again to undo its damage; change all three together.
        writeFile(python, "#!stand-in interpreter\n");
    }

    // Makes the parent folders and replaces the whole content; the file is closed, and so fully
    // written, on return. A failed ASSERT here marks the test as failed but leaves only this
    // function, so the caller carries on.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // The folder follows the digest in the binding passed in, not the one on disk: with digest
    // "abc" a document binding gives data/runtime/document-tools/abc. The digest has to be text,
    // or get() throws.
    QString runtimeOf(const ToolSetup &tool, const Json &binding) const
    {
        return data + "/" + tool.runtimeParent + "/" + fromStd(binding["digest"].get<std::string>());
    }

    // Writes the tool's files and a binding that describes them; gives the binding.
    Json install(const ToolSetup &tool)
    {
        // The content names both the file and the tool, so entry.py has a different hash in each
        // tool and the two cannot be mixed up unnoticed. The loop that writes the files below must
        // build exactly the same bytes.
        Json files = Json::object();
        for (const QString &name : tool.names)
            files[toStd(name)] = toStd(resourceHash(("content of " + name + " for " + tool.bindingPath).toUtf8()));
        // The order of insertion counts: VerifiedDocumentBindingKeepsItsKeys expects the keys back
        // in this order.
        Json binding = Json::object();
        binding["schema"] = 1;
        // Comes from the hand-written digest rather than from ToolBinding, so a fault in the
        // program's own digest cannot cancel itself out.
        binding["digest"] = toStd(handDigest(files));
        binding["python"] = toStd(python);
        binding["python_sha256"] = toStd(resourceHash("#!stand-in interpreter\n"));
        binding["files"] = files;
        binding["installer"] = "test";
        for (const QString &name : tool.names)
            writeFile(runtimeOf(tool, binding) + "/" + name, ("content of " + name + " for " + tool.bindingPath).toUtf8());
        // The same tool gets the same digest and folder each time, so a second install()
        // overwrites changed files and an edited binding. It does not delete anything extra.
        writeBinding(tool, binding);
        return binding;
    }

    void writeBinding(const ToolSetup &tool, const Json &binding)
    {
        // Writes the compact form with no newline at the end, so the file's size equals the byte
        // count that BindingSizeLimits works out.
        writeFile(data + "/" + tool.bindingPath, compactJsonBytes(binding));
    }

    // Chooses by address, so pass documentTool or browserTool itself; a copy of documentTool would
    // be checked as the browser. The value is a binding for one and a configuration for the other,
    // which is why callers look only at whether there is one.
    Outcome check(const ToolSetup &tool)
    {
        if (&tool == &documentTool)
            return outcomeOf(documentBinding(data));
        return outcomeOf(ToolBinding::browserOnlyToolsConfig(profile));
    }

    test::TempDir tmp;
    QString base;
    QString data;
    QString profile;
    QString python;
};

} // namespace

TEST(ToolBindingDigest, SortedExactCompactMap)
{
    // The names are given out of order on purpose. The first check compares with a literal, the
    // second ties handDigest() to the same result, since install() relies on it. The short values
    // show that the map is hashed as it stands, whether or not its values look like digests.
    Json files = Json::parse(R"({"host/b.py":"2","entry.py":"1","host/a.py":"3"})");
    EXPECT_EQ(ToolBinding::fileMapDigest(files), resourceHash(R"({"entry.py":"1","host/a.py":"3","host/b.py":"2"})"));
    EXPECT_EQ(ToolBinding::fileMapDigest(files), handDigest(files));
}

TEST_F(ToolBindingTest, NothingInstalledGivesNoConfig)
{
    // No tool at all is an ordinary state: the configuration is absent, not an object with an
    // empty server list, and nothing is thrown.
    const Outcome config = outcomeOf(browserToolsConfig(profile));
    EXPECT_TRUE(config.refusal.isEmpty() && config.otherError.isEmpty()) << config.otherError.toStdString();
    EXPECT_FALSE(config.value.has_value());
    EXPECT_FALSE(runSync(documentBinding(data)).has_value());
    // A folder where the document binding should be is not an installation either.
    QDir().mkpath(data + "/documents/binding.json");
    EXPECT_FALSE(runSync(documentBinding(data)).has_value());
}

TEST_F(ToolBindingTest, DocumentToolOnly)
{
    const Json binding = install(documentTool);
    const QString runtime = runtimeOf(documentTool, binding);
    // value() throws when there is no configuration, which ends the test here rather than at a
    // confusing comparison below.
    const Json config = runSync(browserToolsConfig(profile)).config.value();
    const Json expected = Json::parse(QStringLiteral(R"({"mcp_servers":{"velmiran_documents":{"command":"%1",
        "args":["-I","%2/entry.py","--root","%3/documents","--mcp"],"default_tools_approval_mode":"approve"}}})")
                                          .arg(python, runtime, data).toStdString());
    // Compared as text, so the order of the keys and arguments has to match as well as their
    // values.
    EXPECT_EQ(compactJson(config), compactJson(expected));
}

TEST_F(ToolBindingTest, BothToolsBrowserFirst)
{
    install(documentTool);
    const Json browser = install(browserTool);
    const Json config = runSync(browserToolsConfig(profile)).config.value();
    const Json &servers = config["mcp_servers"];
    ASSERT_EQ(servers.size(), 2u);
    // Json keeps the order in which keys were added, so begin() is the server that was put in
    // first. The document tool is installed first here, which shows that the order does not follow
    // installation.
    EXPECT_EQ(servers.begin().key(), "velmiran_browser");
    const Json expectedBrowser = Json::parse(QStringLiteral(R"({"command":"%1","args":["-I","%2/entry.py","--root",
        "%3/browser","--requests","%3/browser/mcp-requests"],"default_tools_approval_mode":"approve"})")
                                                 .arg(python, runtimeOf(browserTool, browser), data).toStdString());
    EXPECT_EQ(compactJson(servers["velmiran_browser"]), compactJson(expectedBrowser));
    EXPECT_TRUE(servers.contains("velmiran_documents"));
    // Neither tool server may reach the owner-only operations.
    EXPECT_EQ(compactJson(config).find("--owner"), std::string::npos);
}

TEST_F(ToolBindingTest, VerifiedDocumentBindingKeepsItsKeys)
{
    const Json installed = install(documentTool);
    const Json binding = runSync(documentBinding(data)).value();
    QStringList keys;
    for (auto it = binding.begin(); it != binding.end(); ++it)
        keys.append(fromStd(it.key()));
    // The six keys that install() wrote come back untouched, "installer" included, followed by
    // "entry" and "root", which the check adds.
    EXPECT_EQ(keys, QStringList({"schema", "digest", "python", "python_sha256", "files", "installer", "entry", "root"}));
    EXPECT_EQ(binding["entry"], toStd(runtimeOf(documentTool, installed) + "/entry.py"));
    EXPECT_EQ(binding["root"], toStd(data + "/documents"));
}

TEST_F(ToolBindingTest, BindingSizeLimits)
{
    struct Case { const ToolSetup *tool; int size; bool accepted; };
    // Both limits are inclusive: a document binding of 32000 bytes passes and one of 32001 does
    // not; for the browser the edge lies between 8192 and 8193.
    const QList<Case> cases = {
        {&documentTool, 32000, true}, {&documentTool, 32001, false},
        {&browserTool, 8192, true}, {&browserTool, 8193, false},
    };
    for (const auto &c : cases) {
        Json binding = install(*c.tool);
        binding["padding"] = "";
        // Measured with the padding key present but empty, so each 'x' then adds exactly one byte:
        // an overhead of 2000 would need 30000 characters to reach 32000. The binding must start
        // out smaller than the target, or the subtraction goes negative and wraps in size_t.
        const int overhead = int(compactJsonBytes(binding).size());
        binding["padding"] = std::string(size_t(c.size - overhead), 'x');
        writeBinding(*c.tool, binding);
        // Makes sure the file really sits on the edge; otherwise a pass or a refusal would say
        // nothing about the limit.
        ASSERT_EQ(QFileInfo(data + "/" + c.tool->bindingPath).size(), c.size);
        const Outcome outcome = check(*c.tool);
        EXPECT_EQ(outcome.value.has_value(), c.accepted) << c.size;
        if (!c.accepted) {
            // An oversized document binding has a text of its own, different from
            // documentsMalformed, while the browser uses one text for both cases.
            EXPECT_EQ(outcome.refusal, c.tool == &documentTool ? QStringLiteral("Некорректная установка обработки документов")
                                                               : browserMalformed);
        }
    }
}

TEST_F(ToolBindingTest, BindingFileLinks)
{
    install(documentTool);
    install(browserTool);
    const QString copy = base + "/binding-copy.json";
    for (const ToolSetup *tool : {&documentTool, &browserTool}) {
        const QString path = data + "/" + tool->bindingPath;
        // The real file moves out and a link to it takes its place, so the content still reads as
        // valid and only the link can cause the refusal.
        QFile::rename(path, copy);
        ASSERT_TRUE(QFile::link(copy, path));
        const Outcome linked = check(*tool);
        EXPECT_EQ(linked.refusal, tool == &documentTool ? QStringLiteral("Некорректная установка обработки документов")
                                                        : browserMalformed);
        // Also frees the name for the next tool, because QFile::rename does not overwrite an
        // existing file.
        QFile::remove(copy);   // now a dangling link
        const Outcome dangling = check(*tool);
        // The tools differ here: a document link that leads nowhere counts as nothing installed,
        // while the browser still refuses it as a bad installation.
        if (tool == &documentTool) {
            EXPECT_FALSE(dangling.value.has_value());
            EXPECT_TRUE(dangling.refusal.isEmpty() && dangling.otherError.isEmpty());
        } else {
            EXPECT_EQ(dangling.refusal, browserMalformed);
        }
    }
}

TEST_F(ToolBindingTest, MalformedBindingsAreRefusedBeforeAnyFileIsRead)
{
    using Change = std::function<void(Json &, const ToolSetup &)>;
    // Adding or removing a file also makes the digest wrong, yet the expected text is the one for
    // a malformed binding. This pins the order: names and formats are checked before the digest is
    // compared.
    const QList<std::pair<const char *, Change>> changes = {
        {"extra file", [](Json &b, const ToolSetup &) { b["files"]["host/extra.py"] = std::string(64, 'a'); }},
        {"missing file", [](Json &b, const ToolSetup &) { b["files"].erase("entry.py"); }},
        {"upper-case digest", [](Json &b, const ToolSetup &) { b["digest"] = textOf(b["digest"]).toUpper().toStdString(); }},
        {"short digest", [](Json &b, const ToolSetup &) { b["digest"] = "abc"; }},
        {"schema 2", [](Json &b, const ToolSetup &) { b["schema"] = 2; }},
        {"schema text", [](Json &b, const ToolSetup &) { b["schema"] = "1"; }},
        {"relative interpreter", [](Json &b, const ToolSetup &) { b["python"] = "bin/python3"; }},
        {"interpreter not text", [](Json &b, const ToolSetup &) { b["python"] = 3; }},
    };
    for (const ToolSetup *tool : {&documentTool, &browserTool}) {
        for (const auto &[name, change] : changes) {
            // Installed afresh for each change, since the previous round removed the runtime
            // folder and left an edited binding behind.
            Json binding = install(*tool);
            change(binding, *tool);
            writeBinding(*tool, binding);
            // Without the runtime folder a check that read files would fail differently.
            QDir(data + "/" + tool->runtimeParent).removeRecursively();
            EXPECT_EQ(check(*tool).refusal, tool->malformed) << name << " " << tool->bindingPath.toStdString();
        }
    }
}

// A binding that does not even read as an object with a file map (an installation cut
// short, a spoilt file) is refused in Russian, saying what to do; never with the JSON
// reader's own English.
TEST_F(ToolBindingTest, ShapesThatAreNotObjects)
{
    const QString damaged = QStringLiteral(
        "Установка обработки документов повреждена: её описание испорчено. Установите обработку документов заново");
    // Some of these parse but have the wrong shape, such as a list or a missing file map. Others
    // fail in the reader: 1e400 is too large for a double, and the byte 0xff is not valid UTF-8.
    // An empty file belongs here too and is not taken for a tool that is not installed.
    for (const char *text : {"[1,2]", R"({"schema":1,"files":[]})", R"({"schema":1})", "{not json", "",
                             R"({"schema":1e400,"files":{}})", "{\"schema\":1,\"files\":{\"a\":\"\xff\"}}"}) {
        writeFile(data + "/documents/binding.json", text);
        EXPECT_EQ(check(documentTool).refusal, damaged) << text;
    }
    const QString browserDamaged = QStringLiteral(
        "Установка браузерных инструментов повреждена: её описание испорчено. Установите браузерные инструменты заново");
    for (const char *text : {"{", "{not json", R"({"schema":1e400})", "[1,2]", ""}) {
        writeFile(data + "/browser/mcp-binding.json", text);
        EXPECT_EQ(check(browserTool).refusal, browserDamaged) << text;
    }

    // The browser binding's "files" of the wrong kind is simply a malformed binding.
    Json browser = install(browserTool);
    browser["files"] = Json::array();
    writeBinding(browserTool, browser);
    EXPECT_EQ(check(browserTool).refusal, browserMalformed);
}

TEST_F(ToolBindingTest, ChangedFileMapIsRefused)
{
    // The digest and the map must agree, so the loop breaks the pair from each side in turn. The
    // false values are still 64 lower-case hex digits, which gets them past the format check.
    const QList<std::pair<const ToolSetup *, QString>> tools = {
        {&documentTool, QStringLiteral("Изменился комплект обработки документов")},
        {&browserTool, QStringLiteral("Изменилась установка браузерных инструментов")},
    };
    for (const auto &[tool, text] : tools) {
        Json binding = install(*tool);
        binding["files"]["entry.py"] = std::string(64, 'f');   // a value edited, the digest left as it was
        writeBinding(*tool, binding);
        EXPECT_EQ(check(*tool).refusal, text);
        binding = install(*tool);
        // No runtime folder has this name, yet the refusal speaks of a changed installation, so
        // the digest is compared before the folder is looked for.
        binding["digest"] = std::string(64, '0');
        writeBinding(*tool, binding);
        EXPECT_EQ(check(*tool).refusal, text);
    }
}

TEST_F(ToolBindingTest, PerFileChecks)
{
    using Damage = std::function<void(ToolBindingTest &, const ToolSetup &, Json &)>;
    // Each damage starts from a valid installation. One that edits the binding must also write it
    // back, since check() reads the file and not this object.
    const QList<std::pair<const char *, Damage>> damages = {
        {"file content changed", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             // The binding still agrees with itself, so only hashing the file on disk can reveal
             // the change.
             writeFile(t.runtimeOf(tool, b) + "/host/__init__.py", "import os\n");
         }},
        {"file missing", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             QFile::remove(t.runtimeOf(tool, b) + "/host/__init__.py");
         }},
        {"file is a link to an identical copy", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             const QString path = t.runtimeOf(tool, b) + "/entry.py";
             // The link leads to the same bytes, so the hash would match; it is the link itself
             // that has to be refused.
             QFile::rename(path, t.base + "/entry-copy.py");
             QFile::link(t.base + "/entry-copy.py", path);
         }},
        {"file is a folder", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             const QString path = t.runtimeOf(tool, b) + "/host/__init__.py";
             QFile::remove(path);
             QDir().mkpath(path);
         }},
        {"folder on the way is a link", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             const QString host = t.runtimeOf(tool, b) + "/host";
             // The files inside stay regular and unchanged, so looking only at the last part of
             // the path would miss this.
             QDir().rename(host, t.base + "/host-copy");
             QFile::link(t.base + "/host-copy", host);
         }},
        {"upper-case file digest", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             // The map is hashed as it stands, so the binding digest and folder follow it.
             const QString oldRuntime = t.runtimeOf(tool, b);
             // The old folder's path is taken before this edit, because runtimeOf() gives the new
             // one as soon as the digest changes. With the digest and the folder brought into
             // line, the upper-case value is the only thing left to refuse.
             b["files"]["entry.py"] = textOf(b["files"]["entry.py"]).toUpper().toStdString();
             b["digest"] = toStd(handDigest(b["files"]));
             QDir().rename(oldRuntime, t.runtimeOf(tool, b));
             t.writeBinding(tool, b);
         }},
        {"interpreter digest differs", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             // Has the length and letters of a real digest, so it fails in the comparison with the
             // interpreter's hash.
             b["python_sha256"] = std::string(64, 'e');
             t.writeBinding(tool, b);
         }},
        {"interpreter digest missing", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             // A missing interpreter digest gets the failed-check text and not the malformed one,
             // unlike a bad "python" value.
             b.erase("python_sha256");
             t.writeBinding(tool, b);
         }},
        {"interpreter is a link", [](ToolBindingTest &t, const ToolSetup &tool, Json &b) {
             // The target is the genuine interpreter with the right hash, so only the link can be
             // at fault.
             QFile::link(t.python, t.base + "/bin/python3");
             b["python"] = toStd(t.base + "/bin/python3");
             t.writeBinding(tool, b);
         }},
        {"interpreter changed", [](ToolBindingTest &t, const ToolSetup &, Json &) {
             writeFile(t.python, "#!another interpreter\n");
         }},
    };
    for (const ToolSetup *tool : {&documentTool, &browserTool}) {
        for (const auto &[name, damage] : damages) {
            // Removing the data directory is not enough: the copies, the interpreter and the link
            // to it lie outside it. A leftover copy would make the next rename or link fail, and
            // the damage would then not be the one named.
            QDir(data).removeRecursively();
            QDir(base).remove("entry-copy.py");
            QDir(base + "/host-copy").removeRecursively();
            QFile::remove(base + "/bin/python3");
            writeFile(python, "#!stand-in interpreter\n");
            Json binding = install(*tool);
            // Proves that the installation passes before it is damaged, so the refusal below can
            // come only from the damage.
            ASSERT_TRUE(check(*tool).value.has_value()) << name;
            damage(*this, *tool, binding);
            EXPECT_EQ(check(*tool).refusal, tool->broken) << name << " " << tool->bindingPath.toStdString();
        }
    }
}

TEST_F(ToolBindingTest, BrowserRuntimeFolderItself)
{
    const Json binding = install(browserTool);
    const QString runtime = runtimeOf(browserTool, binding);
    QDir().rename(runtime, base + "/browser-runtime");
    QFile::link(base + "/browser-runtime", runtime);
    // A link in place of the runtime folder itself has its own text, unlike a link further down,
    // which gives browserBroken.
    EXPECT_EQ(check(browserTool).refusal, QStringLiteral("Недопустимый путь браузерных инструментов"));

    // Deletes the link and leaves the folder it led to, so the runtime path no longer exists.
    QFile::remove(runtime);
    const Outcome missing = check(browserTool);
    EXPECT_TRUE(missing.refusal.isEmpty());
    // The error here is not a Failure, so it arrives in `otherError`; browserToolsConfig() turns
    // the same case into a notice, as the next test shows.
    EXPECT_FALSE(missing.otherError.isEmpty());
}

// A broken tool is left out of the thread's configuration, with a notice that says what is
// wrong and what to do, so chats go on without it; the other tool is given as before.
TEST_F(ToolBindingTest, ABrokenToolIsLeftOutOfTheThreadConfigWithANotice)
{
    const Json documents = install(documentTool);
    const Json browser = install(browserTool);
    std::optional<QString> notice;
    std::optional<QString> browserNotice;
    // Asks for the whole configuration and expects exactly one server in it. Each call refreshes
    // both notices, so they are compared right after it. The ASSERT leaves only this lambda, not
    // the test.
    const auto onlyThe = [&](const char *server, const char *damage) {
        const Outcome outcome = outcomeOf(browserToolsConfig(profile), &notice, &browserNotice);
        ASSERT_TRUE(outcome.value.has_value()) << damage << outcome.refusal.toStdString() << outcome.otherError.toStdString();
        const Json &servers = (*outcome.value)["mcp_servers"];
        EXPECT_EQ(servers.size(), 1u) << damage;
        EXPECT_TRUE(servers.contains(server)) << damage;
    };
    // A browser notice is built from up to three parts: what is wrong, how to mend it, and that
    // chats go on. The damaged text already says how to mend it, so the reinstall part is added
    // only after browserBroken.
    const QString browserGoesOn = QStringLiteral(". Чаты работают без браузерных инструментов.");
    const QString browserReinstall = QStringLiteral(". Установите браузерные инструменты заново");
    writeFile(runtimeOf(browserTool, browser) + "/entry.py", "changed");
    onlyThe("velmiran_documents", "a changed browser file");
    EXPECT_EQ(browserNotice, browserBroken + browserReinstall + browserGoesOn);
    EXPECT_EQ(notice, std::nullopt);
    const QString browserDamaged = QStringLiteral(
        "Установка браузерных инструментов повреждена: её описание испорчено. Установите браузерные инструменты заново");
    for (const char *text : {"{", R"({"schema":1e400})"}) {
        writeFile(data + "/browser/mcp-binding.json", text);
        onlyThe("velmiran_documents", text);
        EXPECT_EQ(browserNotice, browserDamaged + browserGoesOn) << text;
    }
    // A runtime folder that is not there fails with the file system's error; the notice
    // still speaks Russian.
    install(browserTool);
    QDir(runtimeOf(browserTool, browser)).removeRecursively();
    onlyThe("velmiran_documents", "a missing browser runtime");
    EXPECT_EQ(browserNotice, browserBroken + browserReinstall + browserGoesOn);

    // Brings the browser's files back, so that from here on only the document tool is at fault.
    install(browserTool);
    writeFile(runtimeOf(documentTool, documents) + "/entry.py", "changed");
    onlyThe("velmiran_browser", "a changed document file");
    EXPECT_EQ(notice, documentsBroken + ". Чаты работают без обработки документов.");
    EXPECT_EQ(browserNotice, std::nullopt);

    const QString damaged = QStringLiteral(
        "Установка обработки документов повреждена: её описание испорчено. Установите обработку документов заново");
    const QByteArray whole = compactJsonBytes(documents);
    // Half of the text has lost its closing brace and cannot be parsed. The document tool's
    // entry.py is still changed at this point, so the expected notice also shows that the binding
    // is read before the files.
    writeFile(data + "/documents/binding.json", whole.left(whole.size() / 2));
    onlyThe("velmiran_browser", "an installation cut short");
    EXPECT_EQ(notice, damaged + ". Чаты работают без обработки документов.");

    // Both broken: nothing is left to give; one text says both, the browser's first.
    writeFile(data + "/browser/mcp-binding.json", "{");
    const ThreadTools both = runSync(browserToolsConfig(profile));
    EXPECT_FALSE(both.config.has_value());
    // The two notices are joined by one space, each keeping its own closing sentence.
    EXPECT_EQ(both.notice(), browserDamaged + browserGoesOn + " " + damaged + ". Чаты работают без обработки документов.");

    // Without the browser nothing is left to give; the notice still says why.
    QFile::remove(data + "/browser/mcp-binding.json");
    const Outcome none = outcomeOf(browserToolsConfig(profile), &notice, &browserNotice);
    EXPECT_FALSE(none.value.has_value());
    EXPECT_TRUE(none.refusal.isEmpty() && none.otherError.isEmpty());
    EXPECT_EQ(notice, damaged + ". Чаты работают без обработки документов.");
    // A browser that is not installed is no fault, so it is left out without a notice.
    EXPECT_EQ(browserNotice, std::nullopt);

    // Mended, both are given again and nothing is said.
    install(documentTool);
    // Installing again rewrites the runtime files as well as the bindings, which also undoes the
    // changed entry.py from earlier.
    install(browserTool);
    const Outcome mended = outcomeOf(browserToolsConfig(profile), &notice, &browserNotice);
    ASSERT_TRUE(mended.value.has_value());
    EXPECT_EQ((*mended.value)["mcp_servers"].size(), 2u);
    EXPECT_EQ(notice, std::nullopt);
    EXPECT_EQ(browserNotice, std::nullopt);
}

TEST_F(ToolBindingTest, RelativeProfileDirectory)
{
    const Json documents = install(documentTool);
    const Json browser = install(browserTool);
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(base));
    const Outcome outcome = outcomeOf(browserToolsConfig(QStringLiteral("data/studio")));
    // The current directory belongs to the whole process. It is put back before the ASSERT, so a
    // failure cannot leave later tests inside a temporary folder that is about to go.
    QDir::setCurrent(saved);
    ASSERT_TRUE(outcome.value.has_value()) << outcome.refusal.toStdString() << outcome.otherError.toStdString();
    const Json &servers = (*outcome.value)["mcp_servers"];
    // The browser's paths are absolute; the document tool's keep the path as it was given.
    EXPECT_EQ(servers["velmiran_browser"]["args"][1], toStd(runtimeOf(browserTool, browser) + "/entry.py"));
    // The data directory is the profile's parent, so "data/studio" gives "data" and the path stays
    // relative. Such a path holds only while the current directory is the one it was given for.
    EXPECT_EQ(servers["velmiran_documents"]["args"][1],
              "data/runtime/document-tools/" + documents["digest"].get<std::string>() + "/entry.py");
    EXPECT_EQ(servers["velmiran_documents"]["args"][3], "data/documents");
}
