// The broker's user unit as the installer script writes it and as the program expects it
// (the start-up's broker update compares the two): under homes with blanks, "$", "%",
// quotes and backslashes, the command systemd reads starts the broker at its path with its
// directory and systemd's own check takes the unit; a plain path is written exactly as
// older installations have it.
#include "security/brokerunit.h"
#include "tempdir.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kScript = QStringLiteral(TESSARY_SOURCE_DIR "/scripts/install-broker.sh");

// The words of an ExecStart line as systemd reads them: quoted or bare words with C escapes,
// then "%%" one "%" in every word and "$$" one "$" in the arguments only (systemd expands
// no variables in the executable's path). What systemd refuses (an executable with quotes
// or backslashes, a lone "$" or "%" the test did not mean) fails the test.
QStringList execWords(const QString &line)
{
    EXPECT_TRUE(line.startsWith(QStringLiteral("ExecStart="))) << line.toStdString();
    const QString text = line.mid(10);
    QStringList raw;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == QLatin1Char(' '))
            ++i;
        if (i >= text.size())
            break;
        QString word;
        const QChar quote = text[i] == QLatin1Char('"') || text[i] == QLatin1Char('\'') ? text[i++] : QChar();
        while (i < text.size() && (quote.isNull() ? text[i] != QLatin1Char(' ') : text[i] != quote)) {
            if (text[i] == QLatin1Char('\\') && i + 1 < text.size())
                ++i;
            word += text[i++];
        }
        if (!quote.isNull()) {
            EXPECT_LT(i, text.size()) << "an open quote in " << line.toStdString();
            ++i;
        }
        raw << word;
    }
    QStringList words;
    for (qsizetype w = 0; w < raw.size(); ++w) {
        QString out;
        const QString &word = raw[w];
        for (qsizetype c = 0; c < word.size(); ++c) {
            const bool doubled = c + 1 < word.size() && word[c + 1] == word[c];
            if (word[c] == QLatin1Char('%') || (w > 0 && word[c] == QLatin1Char('$'))) {
                EXPECT_TRUE(doubled) << "a lone " << QString(word[c]).toStdString() << " in " << line.toStdString();
                ++c;
            }
            out += word[c];
        }
        words << out;
    }
    if (!words.isEmpty()) {
        const QString &executable = words.first();
        EXPECT_FALSE(executable.contains(QLatin1Char('"')) || executable.contains(QLatin1Char('\'')) || executable.contains(QLatin1Char('\\')))
            << "systemd refuses the executable " << executable.toStdString();
        EXPECT_TRUE(executable.startsWith(QLatin1Char('/'))) << executable.toStdString();
    }
    return words;
}

QString execLine(const QString &unit)
{
    const qsizetype start = unit.indexOf(QStringLiteral("ExecStart="));
    EXPECT_GE(start, 0);
    return unit.mid(start).section(QLatin1Char('\n'), 0, 0);
}

// Runs the unit's command as systemd would: what the broker at its path was started with,
// one argument a line ("<none>" when it never ran).
QString runUnit(const QString &unit, TempDir &folder)
{
    const QStringList words = execWords(execLine(unit));
    if (words.isEmpty())
        return QStringLiteral("<none>");
    QProcess command;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BROKER_SAID"), folder.file(QStringLiteral("said")));
    command.setProcessEnvironment(env);
    command.start(words.first(), words.mid(1));
    EXPECT_TRUE(command.waitForFinished(15000));
    QFile said(folder.file(QStringLiteral("said")));
    return said.open(QIODevice::ReadOnly) ? QString::fromUtf8(said.readAll()) : QStringLiteral("<none>");
}

// A stand-in broker at `path` that writes what it was started with.
void standInBroker(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$BROKER_SAID\"\n");
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// systemd's own check of a unit file, where systemd-analyze is installed: the executable
// exists and is taken, every setting reads. Empty when it passed or cannot be run.
QString verified(const QString &unit, TempDir &folder)
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        return QString();
    folder.write(QStringLiteral("units/velmiran-security.service"), unit.toUtf8());
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"),
                          folder.file(QStringLiteral("units/velmiran-security.service"))});
    EXPECT_TRUE(check.waitForFinished(30000));
    const QString said = QString::fromUtf8(check.readAll()).trimmed();
    return check.exitCode() == 0 && said.isEmpty() ? QString() : said;
}

// Runs the installer script with `homePath` as its home and a service manager that says
// yes to everything (in `tools`); the unit it wrote.
QString install(const QString &homePath, const QString &data, TempDir &tools)
{
    tools.write(QStringLiteral("bin/systemctl"), "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(tools.file(QStringLiteral("bin/systemctl")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    tools.write(QStringLiteral("build/src/data/resource_runtime/security-broker"), "broker");
    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), homePath);
    env.insert(QStringLiteral("TESSARY_DATA_DIR"), data);
    env.insert(QStringLiteral("PATH"), tools.file(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
    script.setProcessEnvironment(env);
    script.start(QStringLiteral("bash"), {kScript, tools.file(QStringLiteral("build"))});
    EXPECT_TRUE(script.waitForFinished(30000));
    EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
    QFile unit(homePath + QStringLiteral("/.config/systemd/user/velmiran-security.service"));
    return unit.open(QIODevice::ReadOnly) ? QString::fromUtf8(unit.readAll()) : QString();
}

} // namespace

// Homes of every kind: the unit systemd reads starts the broker at its path with its
// directory, and systemd's own check takes the unit.
const std::vector<std::pair<const char *, QString>> &specialFolders()
{
    static const std::vector<std::pair<const char *, QString>> all = {
        {"plain", QStringLiteral("plain")},
        {"blanks", QStringLiteral("with blanks")},
        {"dollar", QStringLiteral("with $HOME and ${VAR}")},
        {"percent", QStringLiteral("with %h and 50%")},
        {"double quote", QStringLiteral("with \"quotes\"")},
        {"single quote", QStringLiteral("it's mine")},
        {"backslash", QStringLiteral("back\\slash")},
        {"all at once", QStringLiteral("a $b %c \"d\" 'e' \\f")},
    };
    return all;
}

TEST(BrokerUnit, SystemdStartsTheBrokerAtEveryPathWithItsDirectory)
{
    for (const auto &[name, folder] : specialFolders()) {
        TempDir home;
        const QString broker = home.path() + QLatin1Char('/') + folder + QStringLiteral("/security-broker");
        const QString security = home.path() + QLatin1Char('/') + folder + QStringLiteral(" data/security-v1");
        standInBroker(broker);
        const QString unit = brokerUnitText(broker, security);
        EXPECT_EQ(runUnit(unit, home), QStringLiteral("--directory\n") + security + QLatin1Char('\n')) << name;
        EXPECT_EQ(verified(unit, home), QString()) << name;
        EXPECT_TRUE(unit.contains(brokerExecStart(broker, security) + QLatin1Char('\n'))) << name;
    }
    // What older installations wrote for plain paths is what is written still.
    EXPECT_EQ(brokerExecStart(QStringLiteral("/home/anna/.local/lib/b"), QStringLiteral("/home/anna/d/security-v1")),
              QStringLiteral("ExecStart=\"/home/anna/.local/lib/b\" --directory \"/home/anna/d/security-v1\""));
}

TEST(BrokerUnit, TheInstallerWritesTheUnitTheProgramRecognisesAndSystemdRuns)
{
    for (const auto &[name, folder] : specialFolders()) {
        TempDir parent;
        const QString homePath = parent.file(folder);
        QDir().mkpath(homePath);
        const QString data = homePath + QStringLiteral("/data");
        const QString unit = install(homePath, data, parent);
        const QString installed = homePath + QStringLiteral("/.local/lib/tessary-security/v1/security-broker");
        EXPECT_EQ(unit, brokerUnitText(installed, data + QStringLiteral("/security-v1"))) << name;
        standInBroker(installed);
        EXPECT_EQ(runUnit(unit, parent), QStringLiteral("--directory\n") + data + QStringLiteral("/security-v1\n")) << name;
        EXPECT_EQ(verified(unit, parent), QString()) << name;
    }
}

TEST(BrokerUnit, TheInstallerRefusesAPathItCannotWrite)
{
    TempDir home;
    home.write(QStringLiteral("bin/systemctl"), "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(home.file(QStringLiteral("bin/systemctl")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("TESSARY_DATA_DIR"), home.path() + QStringLiteral("/line\nbreak"));
    env.insert(QStringLiteral("PATH"), home.file(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
    script.setProcessEnvironment(env);
    script.start(QStringLiteral("bash"), {kScript, home.file(QStringLiteral("build"))});
    ASSERT_TRUE(script.waitForFinished(30000));
    EXPECT_NE(script.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral(".config/systemd/user/velmiran-security.service"))));
}
