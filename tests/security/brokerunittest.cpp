// The broker's user unit as the installer script writes it and as the program expects it
// (the start-up's broker update compares the two): paths with blanks, "$", "%", quotes and
// backslashes are each one quoted word that systemd reads back as the path itself, and a
// plain path is written exactly as older installations have it.
#include "security/brokerunit.h"
#include "tempdir.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kScript = QStringLiteral(TESSARY_SOURCE_DIR "/scripts/install-broker.sh");

// One quoted word of an ExecStart line read back as systemd reads it: C escapes inside
// the quotes, then "$$" and "%%" each one character.
QString unquote(const QString &word)
{
    EXPECT_TRUE(word.startsWith(QLatin1Char('"')) && word.endsWith(QLatin1Char('"'))) << word.toStdString();
    QString inner = word.mid(1, word.size() - 2);
    QString out;
    for (qsizetype i = 0; i < inner.size(); ++i) {
        const QChar c = inner[i];
        if (c == QLatin1Char('\\') && i + 1 < inner.size()) {
            out += inner[++i];
        } else if ((c == QLatin1Char('$') || c == QLatin1Char('%')) && i + 1 < inner.size() && inner[i + 1] == c) {
            out += c;
            ++i;
        } else {
            EXPECT_FALSE(c == QLatin1Char('$') || c == QLatin1Char('%') || c == QLatin1Char('"'))
                << "unescaped " << QString(c).toStdString() << " in " << word.toStdString();
            out += c;
        }
    }
    return out;
}

// The two quoted words of "ExecStart=<broker> --directory <folder>".
std::pair<QString, QString> words(const QString &execStart)
{
    const QString line = execStart.section(QLatin1Char('\n'), 0, 0);
    const qsizetype split = line.indexOf(QStringLiteral("\" --directory \""));
    EXPECT_GT(split, 0) << line.toStdString();
    return {line.mid(10, split - 10 + 1), line.mid(split + 14)};
}

// Runs the installer script in a home of its own with a service manager that says yes to
// everything; the unit it wrote.
QString install(TempDir &home, const QString &data)
{
    home.write(QStringLiteral("bin/systemctl"), "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(home.file(QStringLiteral("bin/systemctl")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    home.write(QStringLiteral("build/src/data/resource_runtime/security-broker"), "broker");
    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("TESSARY_DATA_DIR"), data);
    env.insert(QStringLiteral("PATH"), home.file(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
    script.setProcessEnvironment(env);
    script.start(QStringLiteral("bash"), {kScript, home.file(QStringLiteral("build"))});
    EXPECT_TRUE(script.waitForFinished(30000));
    EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
    QFile unit(home.file(QStringLiteral(".config/systemd/user/velmiran-security.service")));
    return unit.open(QIODevice::ReadOnly) ? QString::fromUtf8(unit.readAll()) : QString();
}

} // namespace

TEST(BrokerUnit, EveryPathIsOneWordThatSystemdReadsBackAsThePath)
{
    TempDir home;
    const QString broker = home.path() + QStringLiteral("/My $HOME %h \"quoted\" back\\slash/security-broker");
    const QString security = home.path() + QStringLiteral("/data ${X} 100%/security-v1");
    const QString text = brokerUnitText(broker, security);
    const qsizetype start = text.indexOf(QStringLiteral("ExecStart="));
    ASSERT_GE(start, 0);
    const auto [first, second] = words(text.mid(start));
    EXPECT_EQ(unquote(first), broker);
    EXPECT_EQ(unquote(second), security);
    EXPECT_TRUE(text.contains(brokerExecStart(broker, security) + QLatin1Char('\n')));

    // What older installations wrote for plain paths is what is written still.
    EXPECT_EQ(brokerExecStart(QStringLiteral("/home/anna/.local/lib/b"), QStringLiteral("/home/anna/d/security-v1")),
              QStringLiteral("ExecStart=\"/home/anna/.local/lib/b\" --directory \"/home/anna/d/security-v1\""));
}

TEST(BrokerUnit, TheInstallerWritesTheUnitTheProgramRecognises)
{
    for (const QString &folder : {QStringLiteral("plain"), QStringLiteral("with $HOME and %h"),
                                  QStringLiteral("with \"quotes\" and back\\slash"), QStringLiteral("with ${VAR} 50%")}) {
        TempDir home;
        const QString data = home.path() + QLatin1Char('/') + folder;
        const QString unit = install(home, data);
        const QString installed = home.path() + QStringLiteral("/.local/lib/tessary-security/v1/security-broker");
        EXPECT_EQ(unit, brokerUnitText(installed, data + QStringLiteral("/security-v1"))) << folder.toStdString();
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
