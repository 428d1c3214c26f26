#include "base/text.hpp"

#include "base/output.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>

namespace quill::base {
namespace {

Result<void> openssl_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Error("OpenSSL's generator failed");
        out = out.subspan(n);
    }
    return {};
}

std::atomic<RandomSource> random_source{&openssl_random};

}  // namespace

std::string hex_lower(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_hex_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex_digit); }

bool is_hex64(std::string_view text) { return text.size() == 64 && all_hex_digits(text); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view ascii_trimmed(std::string_view text) {
    const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    return text;
}

void set_random_source(RandomSource source) { random_source.store(source != nullptr ? source : &openssl_random); }

void random_bytes(std::span<std::uint8_t> out) {
    auto drawn = random_source.load()(out);
    if (drawn) return;
    err_line("system rng: the system random source failed (" + drawn.error().message() +
             "); Quillrest cannot go on without it.");
    std::abort();
}

std::string random_hex_token() {
    std::array<std::uint8_t, 32> bytes{};
    random_bytes(bytes);
    std::string token = hex_lower(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

bool constant_time_equal(std::string_view given, std::string_view secret) {
    if (given.size() == secret.size()) return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
    // Spend the same time as a comparison of equal lengths would, then refuse.
    volatile int sink = CRYPTO_memcmp(secret.data(), secret.data(), secret.size());
    (void)sink;  // only spends the time
    return false;
}

}  // namespace quill::base
