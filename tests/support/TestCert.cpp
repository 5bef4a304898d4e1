#include "support/TestCert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace testsupport {
namespace {

template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

template <typename W>
bool WritePem(const std::string& file, W write) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = write(f);
    return std::fclose(f) == 0 && ok;
}

Key ReadKey(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return nullptr;
    Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

Cert ReadCert(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return nullptr;
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

}  // namespace

TestCert MakeTestCert(const std::string& dir, const std::string& name, const std::string& cn,
                      const std::vector<std::string>& names, const TestCert* issuer, bool ca) {
    static long serial = 1;
    const TestCert none;
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert) return none;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    Key signer;
    Cert issuerCert;
    if (issuer != nullptr) {
        signer = ReadKey(issuer->KeyFile);
        issuerCert = ReadCert(issuer->CertFile);
        if (!signer || !issuerCert) return none;
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
    } else {
        X509_set_issuer_name(cert.get(), subject);
    }
    X509* by = issuerCert ? issuerCert.get() : cert.get();
    std::string alt;
    for (const std::string& n : names) alt += (alt.empty() ? "" : ",") + n;
    if (!AddExtension(cert.get(), by, NID_basic_constraints,
                      ca ? "critical,CA:TRUE" : "CA:FALSE") ||
        !AddExtension(cert.get(), by, NID_subject_key_identifier, "hash") ||
        (issuer != nullptr &&
         !AddExtension(cert.get(), by, NID_authority_key_identifier, "keyid:always")) ||
        (ca && !AddExtension(cert.get(), by, NID_key_usage, "critical,keyCertSign,cRLSign")) ||
        (!alt.empty() && !AddExtension(cert.get(), by, NID_subject_alt_name, alt))) {
        return none;
    }
    if (X509_sign(cert.get(), signer ? signer.get() : key.get(), EVP_sha256()) == 0) return none;
    TestCert out{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    if (!WritePem(out.CertFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; }) ||
        !WritePem(out.KeyFile, [&](FILE* f) {
            return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        })) {
        return none;
    }
    return out;
}

}  // namespace testsupport
