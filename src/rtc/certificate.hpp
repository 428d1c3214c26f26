#pragma once
// The DTLS certificate of a peer connection (RFC 8827 6.5): a fresh ECDSA P-256 key and a self-signed X.509
// certificate over it, whose SHA-256 fingerprint our answer carries. Browsers check nothing but that fingerprint.

#include "rtc/sdp.hpp"

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace quill::rtc {

struct CertificateOptions {
    // The subject and issuer common name; empty: random hex, as browsers do, so nothing names the host.
    std::string common_name;
    // Valid from a day before now (clocks differ) to this long after.
    std::chrono::hours lifetime{24 * 30};
};

class Certificate {
public:
    // Generates a key and signs the certificate with it (SHA-256).
    static base::Result<Certificate> generate(CertificateOptions options = {});
    // Reads a PEM certificate and its PEM private key (PKCS#8 or traditional); the key must match.
    static base::Result<Certificate> from_pem(std::string_view certificate_pem, std::string_view key_pem);

    // "sha-256" and the upper-case colon-separated digest of the DER certificate.
    const SdpFingerprint& fingerprint() const { return fingerprint_; }
    const std::vector<std::uint8_t>& der() const { return der_; }
    std::string certificate_pem() const;
    std::string private_key_pem() const;

    // For the DTLS context; owned by this object (shared between its copies).
    X509* x509() const { return x509_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

private:
    Certificate() = default;
    // The certificate and its key, with the DER bytes and the fingerprint worked out once.
    static base::Result<Certificate> from_parts(std::shared_ptr<X509> x509, std::shared_ptr<EVP_PKEY> key);

    std::shared_ptr<X509> x509_;
    std::shared_ptr<EVP_PKEY> key_;
    std::vector<std::uint8_t> der_;
    SdpFingerprint fingerprint_;
};

// "sha-256" fingerprint of DER bytes; other algorithms ("sha-1", "sha-384", "sha-512") through `algorithm`.
base::Result<SdpFingerprint> certificate_fingerprint(std::span<const std::uint8_t> der,
                                                     std::string_view algorithm = "sha-256");

}  // namespace quill::rtc
