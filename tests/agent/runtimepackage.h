#pragma once

// A real agent runtime package on disk for the discovery tests: the files the search
// requires, a manifest made from their real sizes and digests, and helpers to damage it.

#include "common/crypto.h"
#include "common/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>
#include <sys/stat.h>

namespace tessary::test {

class RuntimePackage
{
public:
    // `programDirectory` plays the folder of the running program.
    explicit RuntimePackage(const QString &programDirectory)
        : _root(programDirectory + QStringLiteral("/data/codex-runtime"))
    {
        QDir().mkpath(_root);
        add("codex", "#!/bin/sh\necho shipped-codex \"$@\"\n", true);
        add("codex-code-mode-host", "host-binary", true);
        add("rg", "rg-binary", true);
        add("codex-package.json", "{\"name\":\"@openai/codex\",\"version\":\"0.169.0\"}", false);
        add("codex-resources/bwrap", "bwrap-binary", true);
        add("codex-path/rg", "rg-alias", true);
        writeManifest();
    }

    QString root() const { return _root; }
    QString path(const QString &key) const { return _root + QLatin1Char('/') + key; }
    Json &manifest() { return _manifest; }

    // Writes the file and pins it in the manifest (the manifest file itself is written
    // by writeManifest).
    void add(const QString &key, const QByteArray &bytes, bool executable)
    {
        put(key, bytes, executable ? 0755 : 0644);
        Json pin = Json::object();
        pin["sha256"] = toStd(resourceHash(bytes));
        pin["size"] = bytes.size();
        pin["executable"] = executable;
        _manifest["files"][toStd(key)] = pin;
    }

    // Writes a file on disk only, leaving the manifest as it is.
    void put(const QString &key, const QByteArray &bytes, int mode = 0644) const
    {
        const QString file = path(key);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write package file");
        out.close();
        ::chmod(QFile::encodeName(file).constData(), mode_t(mode));
    }

    void writeManifest() const { writeManifestBytes(compactJsonBytes(_manifest)); }
    void writeManifestBytes(const QByteArray &bytes) const { put(QStringLiteral("package.json"), bytes); }

private:
    static Json baseManifest()
    {
        Json manifest = Json::object();
        manifest["schema"] = 1;
        manifest["kind"] = "velmiran-codex-runtime";
        manifest["platform"] = "linux";
        manifest["architecture"] = "x64";
        manifest["entrypoint"] = "codex";
        manifest["version"] = "0.169.0";
        manifest["files"] = Json::object();
        return manifest;
    }

    QString _root;
    Json _manifest = baseManifest();
};

} // namespace tessary::test
