#include "rtc/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quill::rtc {
namespace {

TEST(Certificate, IsSelfSignedP256WithItsSha256Fingerprint) {
    auto c = Certificate::generate();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(EVP_PKEY_get_base_id(c->key()), EVP_PKEY_EC);
    char group[64] = {};
    size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(c->key(), group, sizeof group, &length), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(c->x509(), c->key()), 1);  // signed with its own key
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c->x509()), X509_get_issuer_name(c->x509())), 0);
    EXPECT_EQ(X509_get_signature_nid(c->x509()), NID_ecdsa_with_SHA256);
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(c->x509())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(c->x509())), 0);

    EXPECT_EQ(c->fingerprint().algorithm, "sha-256");
    EXPECT_EQ(c->fingerprint().value.size(), 32u * 3 - 1);
    unsigned char digest[32];
    unsigned int n = 0;
    ASSERT_EQ(X509_digest(c->x509(), EVP_sha256(), digest, &n), 1);
    EXPECT_EQ(c->fingerprint().value, fingerprint_hex({digest, n}));
}

TEST(Certificate, EachIsFresh) {
    auto a = Certificate::generate();
    auto b = Certificate::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->fingerprint().value, b->fingerprint().value);
}

TEST(Certificate, PemRoundTrip) {
    auto a = Certificate::generate({"quill test", std::chrono::hours(1)});
    ASSERT_TRUE(a);
    auto b = Certificate::from_pem(a->certificate_pem(), a->private_key_pem());
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a->fingerprint(), b->fingerprint());
    auto other = Certificate::generate();
    ASSERT_TRUE(other);
    EXPECT_FALSE(Certificate::from_pem(a->certificate_pem(), other->private_key_pem()));
    EXPECT_FALSE(Certificate::from_pem("junk", "junk"));
}

TEST(Certificate, FingerprintOfOtherHashes) {
    const std::uint8_t der[] = {1, 2, 3};
    auto sha1 = certificate_fingerprint(der, "sha-1");
    ASSERT_TRUE(sha1);
    EXPECT_EQ(sha1->value.size(), 20u * 3 - 1);
    EXPECT_FALSE(certificate_fingerprint(der, "md5"));
}

}  // namespace
}  // namespace quill::rtc
