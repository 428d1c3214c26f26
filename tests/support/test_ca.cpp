#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <stdexcept>

namespace quill::test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

std::shared_ptr<EVP_PKEY> new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation failed");
    return {key, EVP_PKEY_free};
}

void add_extension(X509* certificate, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, "bad extension");
    check(X509_add_ext(certificate, ext, -1) == 1, "could not add an extension");
    X509_EXTENSION_free(ext);
}

// A certificate for subject_key, named common_name, signed by issuer (itself when issuer is null).
std::shared_ptr<X509> new_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                                      EVP_PKEY* issuer_key, bool is_ca, const std::string& alt_names) {
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    X509* x = certificate.get();
    check(x != nullptr, "out of memory");
    check(X509_set_version(x, 2) == 1, "version");
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "random");
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr, "not after");
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    check(X509_set_pubkey(x, subject_key) == 1, "public key");

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
        add_extension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, &ctx, NID_key_usage, "critical,digitalSignature");
        add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
        if (!alt_names.empty()) add_extension(x, &ctx, NID_subject_alt_name, alt_names);
    }
    check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signing failed");
    return certificate;
}

template <class Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio != nullptr && write(bio.get()) == 1, "PEM output failed");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* x) {
    return to_pem([x](BIO* bio) { return PEM_write_bio_X509(bio, x); });
}

}  // namespace

TestCa::TestCa(const std::string& common_name) {
    key_ = new_key();
    certificate_ = new_certificate(key_.get(), common_name, nullptr, key_.get(), true, {});
    certificate_pem_ = pem_of(certificate_.get());
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
    std::string alt_names;
    for (const auto& d : dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
    auto key = new_key();
    std::string common_name = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
    auto certificate = new_certificate(key.get(), common_name, certificate_.get(), key_.get(), false, alt_names);
    IssuedCertificate out;
    out.certificate_pem = pem_of(certificate.get());
    out.key_pem = to_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

}  // namespace quill::test
