#pragma once

// Desktop updates against the stand-in relay over TLS, as the operator's update service:
// a release signing key of the tests' own (RSA-3072, given to the program in the same form
// as the build setting: the modulus as decimal text), signed manifests made from a release
// description, archives served under the artifacts path, and the "systemd-run" stand-in.

#include "../relay/relaytestfixture.h"

#include "scopedenv.h"

#include "common/crypto.h"
#include "studio/desktopupdateservice.h"
#include "studio/updatesignature.h"

#include <QDir>
#include <QFile>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace tessary::test {

// An RSA key pair made for one test program.
class SigningKey
{
public:
    explicit SigningKey(int bits = 3072)
        : _key(EVP_RSA_gen(bits), EVP_PKEY_free)
    {
        if (!_key)
            throw std::runtime_error("RSA key generation failed");
    }

    // The public modulus as decimal text: the form of the build setting.
    QByteArray modulus() const
    {
        BIGNUM *n = nullptr;
        if (EVP_PKEY_get_bn_param(_key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1)
            throw std::runtime_error("no modulus");
        char *text = BN_bn2dec(n);
        QByteArray decimal(text);
        OPENSSL_free(text);
        BN_free(n);
        return decimal;
    }

    // PKCS#1 v1.5 with SHA-256 over exactly `payload`.
    QByteArray sign(const QByteArray &payload) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_PKEY_CTX *keyContext = nullptr;
        if (EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, _key.get()) != 1
            || EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1)
            throw std::runtime_error("sign init failed");
        size_t length = 0;
        const auto *bytes = reinterpret_cast<const unsigned char *>(payload.constData());
        if (EVP_DigestSign(context.get(), nullptr, &length, bytes, size_t(payload.size())) != 1)
            throw std::runtime_error("sign failed");
        QByteArray signature(int(length), '\0');
        if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, bytes,
                           size_t(payload.size()))
            != 1)
            throw std::runtime_error("sign failed");
        signature.resize(int(length));
        return signature;
    }

    // Made once per test program: key generation takes a moment.
    static const SigningKey &shared()
    {
        static const SigningKey key;
        return key;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> _key;
};

inline QByteArray signedManifest(const QByteArray &payload, const SigningKey &key = SigningKey::shared())
{
    Json manifest = Json::object();
    manifest["payload"] = payload.toBase64().toStdString();
    manifest["signature"] = key.sign(payload).toBase64().toStdString();
    return compactJsonBytes(manifest);
}

class UpdateFixture : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(true);
        // The update service sends no session token.
        relay.setToken(QString());
        standins = temp.path() + QStringLiteral("/systemd");
        QDir().mkpath(standins);
        systemd.emplace("TESSARY_SYSTEMD_STANDIN", QFile::encodeName(standins));
        archive = QByteArray("PK\x03\x04 release archive ", 22).repeated(500);
    }

    UpdateTrust trust() const { return UpdateTrust{relay.base(), SigningKey::shared().modulus()}; }
    QString sha(const QByteArray &bytes) const { return resourceHash(bytes); }
    QString cache() const { return temp.path() + QStringLiteral("/data/desktop-updates"); }

    // A release description that passes every check, for the archive the test serves.
    Json release(qint64 build = 134) const
    {
        Json files = Json::object();
        files["tessary"] = Json::object({{"size", 3}, {"sha256", toStd(sha("abc"))}});
        files["lib/libtessary.so"] = Json::object({{"size", 4}, {"sha256", toStd(sha("abcd"))}});
        Json description = Json::object();
        description["schema"] = 1;
        description["platform"] = "linux";
        description["arch"] = "x64";
        description["role"] = "host";
        description["build"] = build;
        description["min_build"] = 120;
        description["expires"] = QDateTime::currentSecsSinceEpoch() + 3600;
        description["version"] = "0.25.0";
        description["sha256"] = toStd(sha(archive));
        description["size"] = archive.size();
        description["url"] = toStd(artifactUrl(sha(archive)));
        description["files"] = files;
        return description;
    }

    QString artifactUrl(const QString &digest) const
    {
        return relay.base().toString() + QStringLiteral("api/desktop-updates/artifacts/") + digest + QStringLiteral(".zip");
    }

    void serveManifest(const QByteArray &manifest, const QString &channel = QStringLiteral("host"))
    {
        relay.override("GET", QStringLiteral("/api/desktop-updates/linux/") + channel + QStringLiteral("/latest.json"),
                       StandinReply::text(200, manifest, "application/json"));
    }
    void serveRelease(const Json &description) { serveManifest(signedManifest(compactJsonBytes(description))); }
    void serveArchive(const QByteArray &bytes, const QString &digest)
    {
        relay.override("GET", QStringLiteral("/api/desktop-updates/artifacts/") + digest + QStringLiteral(".zip"),
                       StandinReply::text(200, bytes, "application/zip"));
    }
    size_t archiveRequests() const
    {
        size_t count = 0;
        for (const StandinRequest &request : relay.requests())
            count += request.path.startsWith(QStringLiteral("/api/desktop-updates/artifacts/")) ? 1 : 0;
        return count;
    }

    DesktopUpdateService *makeService(QObject *parent = nullptr) const { return makeService(parent, trust()); }
    DesktopUpdateService *makeService(QObject *parent, UpdateTrust given) const
    {
        auto *service = new DesktopUpdateService(profile(), QStringLiteral("host"), std::move(given), parent);
        service->setAssetsDirectory(QStringLiteral(TESSARY_ASSETS_DIR));
        service->setTargetDirectory(temp.path() + QStringLiteral("/install"));
        service->setProcessId(4242);
        return service;
    }

    // What the "systemd-run" stand-in was given, argument by argument; empty when not run.
    QStringList systemdRunArguments() const
    {
        QFile file(standins + QStringLiteral("/run-arguments"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QChar(0), Qt::SkipEmptyParts);
    }
    QStringList attempts() const
    {
        return QDir(cache()).entryList({QStringLiteral("install-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QString standins;
    QByteArray archive;
    ScopedEnv path{"PATH", QByteArray(TESSARY_TEST_BINARY_DIR "/tests/support/systemd-standin:") + qgetenv("PATH")};
    std::optional<ScopedEnv> systemd;
};

} // namespace tessary::test
