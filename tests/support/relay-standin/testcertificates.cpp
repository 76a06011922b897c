/*
 * Makes a throwaway certificate authority and a server certificate signed by it, for TLS on the
 * local machine. create() generates a key for each, fills in the names and extensions, signs, and
 * then both writes PEM files and returns the server's pair as Qt objects. An OpenSSL or file step
 * that fails its check() throws, so no half-filled result is returned, though files already
 * written stay.
 */
#include "relay-standin/testcertificates.h"

#include <QFile>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <memory>
#include <stdexcept>

namespace tessary::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

Key newKey()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    return Key(key, EVP_PKEY_free);
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells OpenSSL which certificates a value refers to: "hash" is computed from the
    // subject's public key, so the key must be set before this is called.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(extension);
}

Cert newCertificate(EVP_PKEY *key, const char *commonName, long serial)
{
    Cert cert(X509_new(), X509_free);
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until seven days ahead, so a clock running slightly behind does not
    // find it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    return cert;
}

QByteArray certificatePem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own memory, so the bytes are copied before the BIO is
    // freed.
    QByteArray pem(data, int(length));
    BIO_free(bio);
    return pem;
}

QByteArray keyPem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(length));
    BIO_free(bio);
    return pem;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size(), "write");
}

} // namespace

TestCertificates TestCertificates::create(const QString &folder)
{
    Key caKey = newKey();
    Cert ca = newCertificate(caKey.get(), "Tessary Test Authority", 1);
    // Issuer equal to subject makes this the self-signed root. The signature covers names and
    // extensions, so signing has to come last.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign authority");

    Key serverKey = newKey();
    Cert server = newCertificate(serverKey.get(), "127.0.0.1", 2);
    // Verification finds the authority by this name, so it must equal the authority's subject
    // exactly.
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the address they connect to against these names, so a relay reached by any
    // other host name would fail the check.
    addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server");

    TestCertificates result;
    result.caFile = folder + QStringLiteral("/test-ca.pem");
    result.serverCertificateFile = folder + QStringLiteral("/server.pem");
    result.serverKeyFile = folder + QStringLiteral("/server-key.pem");
    const QByteArray serverPem = certificatePem(server.get());
    const QByteArray serverKeyPem = keyPem(serverKey.get());
    writeFile(result.caFile, certificatePem(ca.get()));
    writeFile(result.serverCertificateFile, serverPem);
    writeFile(result.serverKeyFile, serverKeyPem);
    // Built from the same bytes as the files, so both forms hold the same pair. The algorithm
    // named for the key must match the kind newKey() makes.
    result.serverCertificate = QSslCertificate(serverPem, QSsl::Pem);
    result.serverKey = QSslKey(serverKeyPem, QSsl::Ec, QSsl::Pem);
    return result;
}

} // namespace tessary::test
