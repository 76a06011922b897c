#include "localrelay/localauthority.h"

#include "common/crypto.h"

#include "common/statefile.h"

#include <QDateTime>
#include <QFile>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <memory>
#include <stdexcept>

namespace tessary::localrelay {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("local authority: ") + what);
}

Key newKey()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    return Key(key, EVP_PKEY_free);
}

// For the authority's own extensions cert and issuer are the same. Values such as hash and keyid
// are worked out from these certificates, so the public key must be set before this is called.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed in either case, and before check() can
    // throw.
    X509_EXTENSION_free(extension);
    check(added, "extension");
}

constexpr long kDay = 24L * 3600;

// Leaves the issuer, the extensions and the signature to the caller.
Cert newCertificate(EVP_PKEY *key, const char *commonName, long serial, long days = 7)
{
    Cert cert(X509_new(), X509_free);
    check(cert != nullptr, "certificate");
    X509_NAME *name = X509_get_subject_name(cert.get());
    // Version 2 means X.509 v3, which extensions need. The start lies an hour back, so a clock
    // slightly behind still accepts the certificate.
    check(X509_set_version(cert.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1
              && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr
              && X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay) != nullptr
              && X509_set_pubkey(cert.get(), key) == 1
              && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName),
                                            -1, -1, 0)
                  == 1,
          "certificate");
    return cert;
}

QByteArray certificatePem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    check(bio != nullptr, "certificate text");
    const bool written = PEM_write_bio_X509(bio, cert) == 1;
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // Copied before BIO_free releases the memory that data points to; check() comes last so that a
    // failure leaks nothing.
    QByteArray pem(data, int(length));
    BIO_free(bio);
    check(written && length > 0, "certificate text");
    return pem;
}

QByteArray keyPem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    check(bio != nullptr, "key text");
    const bool written = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(length));
    BIO_free(bio);
    check(written && length > 0, "key text");
    return pem;
}

Cert newAuthority(EVP_PKEY *key, long days)
{
    // A name of its own: a program that trusts the authorities of two data directories
    // must never mistake one for the other.
    const QByteArray name = "Tessary Local Authority " + crypto::secureRandom(6).toHex();
    Cert ca = newCertificate(key, name.constData(), long(QDateTime::currentSecsSinceEpoch()), days);
    check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    // With pathlen:0 it can sign end certificates but no further authority.
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    addExtension(ca.get(), ca.get(), NID_name_constraints,
                 "critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost");
    // Signed last, since the signature covers every field and extension set above.
    check(X509_sign(ca.get(), key, EVP_sha256()) > 0, "sign authority");
    return ca;
}

Cert newServer(EVP_PKEY *serverKey, X509 *ca, EVP_PKEY *caKey, long days)
{
    // The mask keeps the serial within 31 bits, so it fits a long of either size and is not
    // negative.
    Cert server = newCertificate(serverKey, "127.0.0.1", long(QDateTime::currentMSecsSinceEpoch() & 0x7fffffff), days);
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca)) == 1, "issuer");
    addExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(server.get(), ca, NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Names the authority's own key, so that an older authority of the same name (they
    // all had one) is not taken for it.
    addExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), caKey, EVP_sha256()) > 0, "sign server");
    return server;
}

// Gives a null key for empty or unparsable text, so a missing file ends up as an unusable
// authority.
Key readKey(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return Key(key, EVP_PKEY_free);
}

Cert readCertificate(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return Cert(cert, X509_free);
}

QByteArray readSmall(const QString &path)
{
    QFile file(path);
    // A file over 65,536 bytes reads as empty, just like one that cannot be opened.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return {};
    return file.readAll();
}

// Usable for at least another month, and holding the key it was made with.
bool usableAuthority(X509 *ca, EVP_PKEY *key)
{
    if (!ca || !key || X509_check_private_key(ca, key) != 1)
        return false;
    time_t soon = time(nullptr) + 30 * kDay;
    // X509_cmp_time gives 0 when it cannot read the date, which also counts as not usable.
    return X509_cmp_time(X509_get0_notAfter(ca), &soon) > 0;
}

} // namespace

LocalAuthority LocalAuthority::loadOrCreate(const QString &folder)
{
    StateFile::ensurePrivateDir(folder);
    const QString caPath = folder + QLatin1Char('/') + QLatin1String(authorityFileName);
    const QString keyPath = folder + QStringLiteral("/authority-key.pem");
    const QString linked = QStringLiteral("Файл удостоверяющего центра не должен быть ссылкой");
    Key caKey = readKey(readSmall(keyPath));
    Cert ca = readCertificate(readSmall(caPath));
    // A link in either place is not accepted, even when it leads to a matching pair.
    if (StateFile::isSymlink(caPath) || StateFile::isSymlink(keyPath) || !usableAuthority(ca.get(), caKey.get())) {
        caKey = newKey();
        ca = newAuthority(caKey.get(), 3650);
        // If only the key gets written, the next call finds that it does not match the certificate
        // and makes both anew.
        StateFile::replaceOwnerOnly(keyPath, keyPem(caKey.get()), linked);
        StateFile::replace(caPath, certificatePem(ca.get()), linked);
    }
    Key serverKey = newKey();
    Cert server = newServer(serverKey.get(), ca.get(), caKey.get(), 825);
    LocalAuthority result;
    result.caFile = caPath;
    // PEM text carries the certificate and key from OpenSSL's types to Qt's.
    result.serverCertificate = QSslCertificate(certificatePem(server.get()), QSsl::Pem);
    result.serverKey = QSslKey(keyPem(serverKey.get()), QSsl::Ec, QSsl::Pem);
    return result;
}

} // namespace tessary::localrelay
