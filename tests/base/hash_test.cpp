#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::base {
namespace {

TEST(HashSha256, KnownDigests) {
    // FIPS 180-4 examples.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_lower(sha256("abc")), sha256_hex("abc"));
    const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(bytes), sha256_hex("abc"));
}

TEST(HashHmacSha1, Rfc2202Cases) {
    struct Case {
        std::string key, data, mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_lower(hmac_sha1(bytes_of(c.key), bytes_of(c.data))), c.mac) << c.data;
    // An empty key is a key of zero bytes, not an error.
    EXPECT_EQ(hex_lower(hmac_sha1(ByteView{}, bytes_of(""))), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(HashMd5, Rfc1321Cases) {
    EXPECT_EQ(hex_lower(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex_lower(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex_lower(md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(HashCrc, CheckValuesAndChaining) {
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(bytes_of("")), 0u);
    EXPECT_EQ(crc32(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c(bytes_of("")), 0u);
    // iSCSI's examples (RFC 3720, B.4).
    const std::vector<std::uint8_t> zeros(32, 0x00), ones(32, 0xFF);
    std::vector<std::uint8_t> ascending(32);
    for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
    EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
    EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);

    // A CRC over pieces, each given the one before, equals the CRC of the whole.
    EXPECT_EQ(crc32(bytes_of("6789"), crc32(bytes_of("12345"))), 0xCBF43926u);
    EXPECT_EQ(crc32c(bytes_of("6789"), crc32c(bytes_of("12345"))), 0xE3069283u);
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string_view plain, encoded;
    };
    const Case cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        auto decoded = base64_decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
    }
}

TEST(Base64, EveryByteValueRoundTripsWithoutLineBreaks) {
    std::vector<std::uint8_t> bytes(24576);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), 32768u);  // a file chunk's size
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    auto back = base64_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    // "+" and "/" are the standard alphabet's last two characters.
    const std::vector<std::uint8_t> high{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
    const std::string_view bad[] = {
        "Zg=",        // length not a multiple of 4
        "Zm9",        //
        "Zm9v!A==",   // outside the alphabet
        "Zm9-",       // URL-safe alphabet
        "Zm9_",
        "Zm8 ",       // white space
        "Zm9v\nYmF",  //
        "=Zg=",       // padding before the end
        "Zg==Zg==",   // padding in the middle
        "Z===",       // three padding characters
        "====",
        "Zh==",       // bits set after the end
        "Zm9=",
    };
    for (auto text : bad) {
        auto r = base64_decode(text);
        EXPECT_FALSE(r) << text;
        if (!r) {
            EXPECT_FALSE(r.error().message().empty());
        }
    }
}

}  // namespace
}  // namespace quill::base
