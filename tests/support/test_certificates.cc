// Certificates for TLS tests, made with libcrypto: a self-signed CA and leaf certificates it
// signs, with subjectAltName entries and chosen validity (an expired one, say).
#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "common/c_handle.h"

namespace {

using key_ptr = c_handle<EVP_PKEY, EVP_PKEY_free>;
using cert_ptr = c_handle<X509, X509_free>;

// Throws on failure, so anything still held as a raw pointer when this is called would leak;
// callers keep objects in handles or free them first.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

key_ptr new_key() {
    key_ptr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// value uses OpenSSL's config-file syntax, where a leading "critical," sets the critical flag.
// Some values are computed from the context: "hash" digests cert's public key and "keyid" copies
// issuer's subject key identifier, so both must already be in place.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext stays ours to free. The result is kept in a bool so that
    // the free happens before check can throw.
    bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    check(added, "add extension");
}

// A certificate for subject's key, not yet signed; issuer null makes it self-issued.
cert_ptr new_cert(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer, long serial,
                  long from_days, long to_days) {
    cert_ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means X.509 v3, the version that permits extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // A null base time means now, and the offset is in days: from_days -10 with to_days -5 gives a
    // certificate that expired five days ago.
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), static_cast<int>(from_days), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(to_days), 0, nullptr);
    X509_set_pubkey(cert.get(), subject_key);
    // This pointer belongs to the certificate, so adding an entry edits the subject in place and
    // nothing is freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // The issuer name is copied, so the CN must be added first or a self-issued certificate would
    // get an empty issuer.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

// Either pointer may be null to leave that part out. An existing file at path is truncated.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    c_handle<FILE, std::fclose> f(std::fopen(path.c_str(), "w"));
    check(f != nullptr, "open PEM file");
    if (cert != nullptr)
        check(PEM_write_X509(f.get(), cert) == 1, "write certificate");
    if (key != nullptr) {
        // The null cipher writes the private key unencrypted, so a server can load it without a
        // passphrase.
        check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
              "write key");
    }
    // PEM text sits in the stream's buffer until the close, so a full disk shows only there.
    check(std::fclose(f.release()) == 0, "close PEM file");
}

}  // namespace

struct test_certificates::Impl {
    key_ptr ca_key;
    cert_ptr ca_cert;
    // The CA itself takes serial 1, and serials must be unique per issuer, so leaves count from 2.
    long next_serial = 2;
};

test_certificates::test_certificates(const std::string& dir, const std::string& name)
    : dir_(dir), name_(name), impl_(std::make_unique<Impl>()) {
    impl_->ca_key = new_key();
    impl_->ca_cert = new_cert(impl_->ca_key.get(), name + " private test CA", nullptr, 1, -1, 2);
    add_extension(impl_->ca_cert.get(), impl_->ca_cert.get(), NID_basic_constraints,
                  "critical,CA:TRUE");
    add_extension(impl_->ca_cert.get(), impl_->ca_cert.get(), NID_key_usage,
                  "critical,keyCertSign,cRLSign");
    // server() asks for a "keyid" authority identifier, which is copied from this extension.
    add_extension(impl_->ca_cert.get(), impl_->ca_cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so signing has to come after the last one is added.
    check(X509_sign(impl_->ca_cert.get(), impl_->ca_key.get(), EVP_sha256()) > 0, "sign CA");
    ca_file_ = dir_ + "/" + name_ + "-ca.pem";
    write_pem(ca_file_, impl_->ca_cert.get(), nullptr);
}

// Defaulted here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
test_certificates::~test_certificates() = default;

server_certificate test_certificates::server(const std::string& name,
                                             const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_addresses,
                                             long valid_from_days, long valid_to_days) {
    key_ptr key = new_key();
    cert_ptr cert =
        new_cert(key.get(), dns_names.empty() ? name : dns_names[0], impl_->ca_cert.get(),
                 impl_->next_serial++, valid_from_days, valid_to_days);
    std::string alt;
    for (const std::string& dns : dns_names)
        alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : ip_addresses)
        alt += (alt.empty() ? "IP:" : ",IP:") + ip;
    add_extension(cert.get(), impl_->ca_cert.get(), NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), impl_->ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), impl_->ca_cert.get(), NID_authority_key_identifier, "keyid");
    if (!alt.empty())
        add_extension(cert.get(), impl_->ca_cert.get(), NID_subject_alt_name, alt);
    check(X509_sign(cert.get(), impl_->ca_key.get(), EVP_sha256()) > 0, "sign server");
    // The paths depend only on dir_, name_ and name, so a second call with the same name
    // overwrites the earlier pair.
    server_certificate out{dir_ + "/" + name_ + "-" + name + ".pem",
                           dir_ + "/" + name_ + "-" + name + ".key"};
    write_pem(out.cert_file, cert.get(), nullptr);
    write_pem(out.key_file, nullptr, key.get());
    return out;
}
