#pragma once
// A certification authority made at test time: its key and certificate, and server certificates it issues.
// Nothing of it is ever written to the repository; tests hand the PEM texts to the TLS seam and to peers.

#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace quill::test {

struct IssuedCertificate {
    std::string certificate_pem;
    std::string key_pem;  // PKCS#8, unencrypted
};

class TestCa {
public:
    // A new CA with a fresh P-256 key, valid from an hour ago for 30 days.
    explicit TestCa(const std::string& common_name = "Quillrest Test CA");

    const std::string& certificate_pem() const { return certificate_pem_; }

    // A server certificate for these DNS names and IP addresses (all as subject alternative names), signed by
    // this CA, with its own fresh key.
    IssuedCertificate issue(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses) const;
    // The usual one: "localhost", 127.0.0.1 and ::1.
    IssuedCertificate issue_localhost() const { return issue({"localhost"}, {"127.0.0.1", "::1"}); }

private:
    std::shared_ptr<evp_pkey_st> key_;
    std::shared_ptr<x509_st> certificate_;
    std::string certificate_pem_;
};

}  // namespace quill::test
