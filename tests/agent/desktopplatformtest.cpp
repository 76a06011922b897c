#include "agent/desktopplatform.h"

#include "common/failure.h"
#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tessary;
using tessary::test::failureOf;
using tessary::test::runSync;

namespace {

// The build must define the macro as a string literal, because it is joined to the suffix at
// compile time.
const QString standins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");

// Puts the stand-in opener and dialog first on PATH and tells them where to record their
// arguments; every variable is restored afterwards.
class DesktopPlatformTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _savedPath = qgetenv("PATH");
        _savedHome = qgetenv("HOME");
        // An unset HOME reads back as an empty array, so the flag records whether there was a
        // value to restore at all.
        _homeWasSet = qEnvironmentVariableIsSet("HOME");
        qputenv("PATH", QFile::encodeName(standins) + ':' + _savedPath);
        qputenv("DESKTOP_STANDIN_LOG", QFile::encodeName(log()));
    }

    void TearDown() override
    {
        qputenv("PATH", _savedPath);
        if (_homeWasSet)
            qputenv("HOME", _savedHome);
        for (const char *name : {"DESKTOP_STANDIN_LOG", "DESKTOP_STANDIN_EXIT", "DESKTOP_STANDIN_OUTPUT", "DESKTOP_STANDIN_SLEEP"})
            qunsetenv(name);
    }

    QString log() const { return dir.file(QStringLiteral("argv.log")); }

    // The program name and arguments the stand-in received, or nothing when it did not run.
    QStringList received() const
    {
        QFile file(log());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QByteArray bytes = file.readAll();
        // Each argument ends in a NUL, the one byte an argument cannot contain, so spaces and
        // newlines inside arguments survive. The final NUL is cut before the split, which would
        // otherwise add an empty last entry: "zenity", NUL, "--save", NUL gives two parts, not
        // three.
        EXPECT_TRUE(bytes.endsWith('\0'));
        bytes.chop(1);
        QStringList out;
        for (const QByteArray &part : bytes.split('\0'))
            out.append(QString::fromUtf8(part));
        return out;
    }


    test::TempDir dir;

private:
    QByteArray _savedPath;
    QByteArray _savedHome;
    bool _homeWasSet = false;
};

} // namespace

TEST_F(DesktopPlatformTest, AcceptedAddressesReachTheOpenerAsOneLiteralArgument)
{
    const QString marker = dir.file(QStringLiteral("marker"));
    // The first address is full of characters a shell would act on (; $( & and a closing bracket);
    // it must arrive as a single argument with none of them acted on.
    const QStringList addresses = {
        QStringLiteral("https://example.com/p;q$(touch%20") + marker + QStringLiteral(")&r=1"),
        QStringLiteral("http://127.0.0.1:8123/sign-in?code=a b"),
        QStringLiteral("HTTPS://example.com/"),
    };
    // The opener gets the normalised address: a space turns into %20 and an upper-case scheme into
    // lower case, while the first address is already in its final form.
    const QStringList expected = {
        addresses[0],
        QStringLiteral("http://127.0.0.1:8123/sign-in?code=a%20b"),
        QStringLiteral("https://example.com/"),
    };
    for (int i = 0; i < addresses.size(); ++i) {
        // Without this, a call that never started the opener could be judged by the record of the
        // previous address.
        QFile::remove(log());
        runSync(DesktopPlatform::openUrl(addresses[i]));
        EXPECT_EQ(received(), QStringList({"xdg-open", expected[i]})) << addresses[i].toStdString();
    }
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(DesktopPlatformTest, OtherAddressesAreRefusedWithoutRunningTheOpener)
{
    const QStringList refused = {
        QStringLiteral("http://localhost:8123/"), QStringLiteral("http://127.0.0.2/"),
        QStringLiteral("http://127.0.0.1.evil.example/"), QStringLiteral("file:///etc/passwd"),
        QStringLiteral("mailto:someone@example.com"), QStringLiteral("ftp://example.com/"),
        QStringLiteral("javascript:alert(1)"), QStringLiteral("/etc/passwd"), QString(),
    };
    for (const QString &address : refused)
        EXPECT_EQ(failureOf(DesktopPlatform::openUrl(address)), QStringLiteral("Неподдерживаемый адрес")) << address.toStdString();
    // Nothing deletes the log inside the loop, so this one check covers every address in the list.
    EXPECT_FALSE(QFile::exists(log()));
}

TEST_F(DesktopPlatformTest, OpenerFailureAndTimeout)
{
    qputenv("DESKTOP_STANDIN_EXIT", "4");
    EXPECT_EQ(failureOf(DesktopPlatform::openUrl(QStringLiteral("https://example.com/"))), QStringLiteral("Не удалось открыть"));

    // The exit code goes back to 0, so that only the delay can cause the second failure.
    qputenv("DESKTOP_STANDIN_EXIT", "0");
    qputenv("DESKTOP_STANDIN_SLEEP", "5");
    const int saved = DesktopPlatform::openerTimeoutMs;
    // The limit is shared by the whole process, so it is lowered just for this call and then put
    // back for later tests.
    DesktopPlatform::openerTimeoutMs = 200;
    EXPECT_EQ(failureOf(DesktopPlatform::openDirectory(dir.path())), QStringLiteral("Не удалось открыть"));
    DesktopPlatform::openerTimeoutMs = saved;
}

// A program that is not installed is named, with the package that brings it, in Russian.
TEST_F(DesktopPlatformTest, MissingProgramIsNamedWithItsPackage)
{
    qputenv("PATH", QFile::encodeName(dir.path()));
    EXPECT_EQ(failureOf(DesktopPlatform::openUrl(QStringLiteral("https://example.com/"))),
              QStringLiteral("Программа «xdg-open» для открытия ссылок и папок не установлена на этом компьютере. "
                             "Установите пакет «xdg-utils» и повторите."));
    EXPECT_EQ(failureOf(DesktopPlatform::chooseFile()),
              QStringLiteral("Программа «zenity» для окна выбора файлов и папок не установлена на этом компьютере. "
                             "Установите пакет «zenity» и повторите."));
}

TEST_F(DesktopPlatformTest, FolderIsOpenedAtItsResolvedPath)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("real/inner")));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("real")), dir.file(QStringLiteral("link"))));
    runSync(DesktopPlatform::openDirectory(dir.file(QStringLiteral("link/inner"))));
    // The expected path is made canonical too, because the temporary folder may itself lie behind
    // a link.
    const QString resolved = QFileInfo(dir.file(QStringLiteral("real/inner"))).canonicalFilePath();
    EXPECT_EQ(received(), QStringList({"xdg-open", resolved}));

    // The log of the successful call has to go first; only then does its absence show that a
    // missing folder fails before the opener is started.
    QFile::remove(log());
    EXPECT_TRUE(failureOf(DesktopPlatform::openDirectory(dir.file(QStringLiteral("missing"))))
                    .startsWith(QStringLiteral("Папка не найдена: ")));
    EXPECT_FALSE(QFile::exists(log()));
}

TEST_F(DesktopPlatformTest, ChooseFileAnswers)
{
    // An empty optional means that nothing was chosen, which is an ordinary answer and not a
    // failure.
    struct Case { QByteArray output; QByteArray exit; std::optional<QString> expected; };
    // Exactly one line ending is cut from the dialog's output, and \r\n counts as one.
    // "/tmp/two\n\n" therefore keeps a newline, which a file name may really contain. Output that
    // is empty after the cut means no choice, and so does exit code 1, even if a path was printed.
    const QList<Case> cases = {
        {"/home/u/файл с пробелом.txt\n", "0", QStringLiteral("/home/u/файл с пробелом.txt")},
        {"/tmp/x\r\n", "0", QStringLiteral("/tmp/x")},
        {"/tmp/two\n\n", "0", QStringLiteral("/tmp/two\n")},
        {"/tmp/none", "0", QStringLiteral("/tmp/none")},
        {"\n", "0", std::nullopt},
        {"", "0", std::nullopt},
        {"/tmp/ignored\n", "1", std::nullopt},
    };
    for (const auto &c : cases) {
        qputenv("DESKTOP_STANDIN_OUTPUT", c.output);
        qputenv("DESKTOP_STANDIN_EXIT", c.exit);
        EXPECT_EQ(runSync(DesktopPlatform::chooseFile()), c.expected) << c.output.constData();
    }
    EXPECT_EQ(received(), QStringList({"zenity", "--file-selection", "--title=Выберите файл для телефона"}));

    runSync(DesktopPlatform::chooseFile(QStringLiteral("Файл; $(id) `x`")));
    EXPECT_EQ(received(), QStringList({"zenity", "--file-selection", "--title=Файл; $(id) `x`"}));

    // Unlike 1, which stands for a cancelled dialog, this exit code must surface as a failure.
    qputenv("DESKTOP_STANDIN_EXIT", "5");
    EXPECT_EQ(failureOf(DesktopPlatform::chooseFile()), QStringLiteral("Не удалось открыть выбор файла"));
}

TEST_F(DesktopPlatformTest, ChooseDocumentDestination)
{
    // The suggested file name is placed in the HOME folder, and the non-ASCII letters check that
    // the path keeps its encoding both ways.
    qputenv("HOME", "/home/тест");
    qputenv("DESKTOP_STANDIN_OUTPUT", "/home/тест/итог.docx\n");
    EXPECT_EQ(runSync(DesktopPlatform::chooseDocumentDestination(QStringLiteral("отчёт $(id).docx"))),
              QStringLiteral("/home/тест/итог.docx"));
    EXPECT_EQ(received(), QStringList({"zenity", "--file-selection", "--save", "--title=Сохранить результат",
                                       "--filename=/home/тест/отчёт $(id).docx"}));

    // With no HOME, the suggestion falls back to the current folder.
    qunsetenv("HOME");
    runSync(DesktopPlatform::chooseDocumentDestination(QStringLiteral("a.txt")));
    EXPECT_EQ(received().last(), QStringLiteral("--filename=") + QDir::currentPath() + QStringLiteral("/a.txt"));

    qputenv("DESKTOP_STANDIN_EXIT", "1");
    EXPECT_EQ(runSync(DesktopPlatform::chooseDocumentDestination(QStringLiteral("a.txt"))), std::nullopt);
    qputenv("DESKTOP_STANDIN_EXIT", "2");
    EXPECT_EQ(failureOf(DesktopPlatform::chooseDocumentDestination(QStringLiteral("a.txt"))),
              QStringLiteral("Не удалось выбрать назначение"));
}

TEST(HostPaths, Within)
{
    struct Case { QString path; QString root; bool within; };
    // Paths are compared by whole components after cleaning. "/home/u/project-old" begins with the
    // root's text but lies outside it, and "/home/u/project/../other" becomes "/home/u/other". A
    // root is within itself, trailing slashes do not matter, and a relative path is resolved
    // against the current folder.
    const QList<Case> cases = {
        {"/home/u/project/src", "/home/u/project", true},
        {"/home/u/project", "/home/u/project/", true},
        {"/home/u/project//", "/home/u/project", true},
        {"/home/u/project-old", "/home/u/project", false},
        {"/home/u", "/home/u/project", false},
        {"/home/u/project/../other", "/home/u/project", false},
        {"/home/u/./project/a/..", "/home/u/project", true},
        {"/anything", "/", true},
        {"relative/sub", QDir::currentPath() + "/relative", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hostPathWithin(c.path, c.root), c.within) << c.path.toStdString() << " in " << c.root.toStdString();
}

TEST(HostPaths, FilesystemRoot)
{
    EXPECT_TRUE(hostFilesystemRoot(QStringLiteral("/")));
    for (const char *path : {"/home", "/home/u", "/home/", "//home", "home"})
        EXPECT_FALSE(hostFilesystemRoot(QString::fromLatin1(path))) << path;
}
