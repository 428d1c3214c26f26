#include "rtc/certificate.hpp"

#include "base/text.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quill::rtc {

using base::Error;
using base::Result;

namespace {

Error openssl_error(std::string what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error(std::move(what));
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return Error(what + ": " + text);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<std::vector<std::uint8_t>> der_of(X509* x509) {
    int n = i2d_X509(x509, nullptr);
    if (n <= 0) return openssl_error("encoding the certificate");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    if (i2d_X509(x509, &p) != n) return openssl_error("encoding the certificate");
    return der;
}

}  // namespace

Result<SdpFingerprint> certificate_fingerprint(std::span<const std::uint8_t> der, std::string_view algorithm) {
    const EVP_MD* md = nullptr;
    if (algorithm == "sha-256") md = EVP_sha256();
    else if (algorithm == "sha-1") md = EVP_sha1();
    else if (algorithm == "sha-384") md = EVP_sha384();
    else if (algorithm == "sha-512") md = EVP_sha512();
    else return Error("unsupported fingerprint hash " + std::string(algorithm));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, md, nullptr) != 1) return openssl_error("digest");
    return SdpFingerprint{std::string(algorithm), fingerprint_hex({digest, length})};
}

Result<Certificate> Certificate::generate(CertificateOptions options) {
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) return openssl_error("generating the P-256 key");
    std::shared_ptr<X509> x509(X509_new(), X509_free);
    if (!x509) return openssl_error("X509_new");

    if (options.common_name.empty()) {
        std::uint8_t bytes[8];
        base::random_bytes(bytes);
        options.common_name = base::hex_lower(std::span<const std::uint8_t>(bytes));
    }
    // A positive random serial of 64 bits (RFC 5280 4.1.2.2 allows up to 20 octets).
    std::uint8_t serial_bytes[8];
    base::random_bytes(serial_bytes);
    serial_bytes[0] &= 0x7F;
    serial_bytes[0] |= 0x01;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr), BN_free);
    const long lifetime_s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.lifetime).count());
    X509_NAME* name = X509_get_subject_name(x509.get());
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509.get())) ||
        X509_set_version(x509.get(), 2) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(x509.get()), -24L * 3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(x509.get()), lifetime_s) ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x509.get(), name) != 1 || X509_set_pubkey(x509.get(), key.get()) != 1) {
        return openssl_error("filling in the certificate");
    }
    if (X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) return openssl_error("signing the certificate");
    return from_parts(std::move(x509), std::move(key));
}

Result<Certificate> Certificate::from_pem(std::string_view certificate_pem, std::string_view key_pem) {
    BioPtr cb(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    if (!cb || !kb) return openssl_error("BIO_new_mem_buf");
    std::shared_ptr<X509> x509(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
    if (!x509) return openssl_error("reading the PEM certificate");
    std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return openssl_error("reading the PEM key");
    if (X509_check_private_key(x509.get(), key.get()) != 1) return openssl_error("the key does not match");
    return from_parts(std::move(x509), std::move(key));
}

Result<Certificate> Certificate::from_parts(std::shared_ptr<X509> x509, std::shared_ptr<EVP_PKEY> key) {
    Certificate c;
    auto der = der_of(x509.get());
    if (!der) return std::move(der).error();
    auto fp = certificate_fingerprint(*der);
    if (!fp) return std::move(fp).error();
    c.x509_ = std::move(x509);
    c.key_ = std::move(key);
    c.der_ = std::move(*der);
    c.fingerprint_ = std::move(*fp);
    return c;
}

std::string Certificate::certificate_pem() const {
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_X509(b.get(), x509_.get()) != 1) return {};
    return bio_text(b.get());
}

std::string Certificate::private_key_pem() const {
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_PrivateKey(b.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    return bio_text(b.get());
}

}  // namespace quill::rtc
