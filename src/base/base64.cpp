#include "base/base64.hpp"

#include <openssl/evp.h>

#include <array>

namespace quill::base {
namespace {

constexpr std::int8_t NOT_BASE64 = -1;

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = NOT_BASE64;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}

constexpr std::array<std::int8_t, 256> VALUES = make_values();

int value_of(char c) { return VALUES[static_cast<unsigned char>(c)]; }

}  // namespace

void base64_append(std::string& out, ByteView data) {
    if (data.empty()) return;
    // EVP_EncodeBlock writes whole groups with padding and a terminating NUL, without line breaks.
    const std::size_t start = out.size();
    out.resize(start + 4 * ((data.size() + 2) / 3) + 1);
    std::size_t done = 0;
    // It takes an int length: feed it in pieces that are multiples of 3 bytes.
    constexpr std::size_t piece = 3 * (1u << 28);
    while (done < data.size()) {
        std::size_t n = std::min(piece, data.size() - done);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + start + done / 3 * 4,
                                      data.data() + done, static_cast<int>(n));
        (void)written;  // the length is known beforehand
        done += n;
    }
    out.pop_back();
}

std::string base64_encode(ByteView data) {
    std::string out;
    base64_append(out, data);
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return Error("the base64 text's length is not a multiple of 4");
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - padding;
    for (std::size_t i = 0; i < data_chars; ++i) {
        if (value_of(text[i]) == NOT_BASE64) {
            return Error(text[i] == '=' ? "the base64 text has padding before its end"
                                        : "the base64 text has a character outside its alphabet");
        }
    }
    // The bits of the last character that fall beyond the data must be zero, so every byte string has one text.
    if (padding > 0) {
        int last = value_of(text[data_chars - 1]);
        if ((padding == 1 && (last & 0x03) != 0) || (padding == 2 && (last & 0x0F) != 0)) {
            return Error("the base64 text has bits set after its end");
        }
    }

    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t done = 0;
    constexpr std::size_t piece = 4 * (1u << 28);
    while (done < text.size()) {
        std::size_t n = std::min(piece, text.size() - done);
        if (EVP_DecodeBlock(out.data() + done / 4 * 3, reinterpret_cast<const unsigned char*>(text.data()) + done,
                            static_cast<int>(n)) < 0) {
            return Error("the base64 text could not be decoded");
        }
        done += n;
    }
    // EVP_DecodeBlock writes the padding out as zero bytes.
    out.resize(out.size() - padding);
    return out;
}

}  // namespace quill::base
