#pragma once

// Installs the stand-in document tool into a data directory the way the outside installer
// would: the 20 runtime files under "runtime/document-tools/<digest>" and a binding file
// "documents/binding.json" whose interpreter is our stand-in program.

#include "common/crypto.h"
#include "common/json.h"
#include "tools/toolbinding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fstream>
#include <string>
#include <vector>

namespace tessary::test {

struct DocumentToolInstall
{
    static QString program()
    {
        return QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/document-tool-standin/document-tool-standin");
    }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    static void writeAll(const QString &path, const QByteArray &bytes)
    {
        // QFile does not create missing folders, so they are made first.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }

    // Gives the runtime folder.
    static QString install(const QString &dataDirectory)
    {
        Json files = Json::object();
        // Contents are held back until all hashes are known, since the digest over them names the
        // folder they go into.
        std::vector<std::pair<QString, QByteArray>> contents;
        for (const QString &name : ToolBinding::documentFileNames()) {
            // The name is part of the content, so files with different names also differ in their
            // bytes.
            const QByteArray content = "# " + name.toUtf8() + "\n";
            files[toStd(name)] = toStd(resourceHash(content));
            contents.emplace_back(name, content);
        }
        const QString digest = ToolBinding::fileMapDigest(files);
        const QString runtime = dataDirectory + QStringLiteral("/runtime/document-tools/") + digest;
        for (const auto &[name, content] : contents)
            writeAll(runtime + QLatin1Char('/') + name, content);
        Json binding = Json::object();
        binding["schema"] = 1;
        binding["digest"] = toStd(digest);
        binding["python"] = toStd(program());
        // Taken from the program's bytes as they are now; after a rebuild that changes them,
        // install() has to run again for the binding to match.
        binding["python_sha256"] = toStd(resourceHash(readAll(program())));
        binding["files"] = files;
        writeAll(dataDirectory + QStringLiteral("/documents/binding.json"), compactJsonBytes(binding));
        return runtime;
    }

    static void script(const QString &dataDirectory, const Json &script)
    {
        // The program reads this at each start, so a script holds for all later runs until it is
        // replaced.
        writeAll(dataDirectory + QStringLiteral("/documents/standin-script.json"), compactJsonBytes(script));
    }

    // Every run the stand-in recorded: {"argv", "env", "request"}.
    static std::vector<Json> calls(const QString &dataDirectory)
    {
        std::vector<Json> found;
        // Before the first run there is no log, and the result is an empty list.
        std::ifstream log(toStd(dataDirectory + QStringLiteral("/documents/standin-calls.jsonl")));
        std::string line;
        while (std::getline(log, line))
            found.push_back(Json::parse(line));
        return found;
    }
};

} // namespace tessary::test
