#include "ice/util/random_strings.hpp"

#include "base/text.hpp"

#include <array>
#include <cstdint>

namespace kestrune {

std::string ice_random_string(std::size_t length, std::string_view alphabet) {
    std::string out;
    if (alphabet.empty() || alphabet.size() > 256) return out;
    out.reserve(length);
    // Rejection sampling: bytes at or past the largest multiple of the alphabet's size would favour its start.
    const std::size_t limit = 256 - 256 % alphabet.size();
    std::array<std::uint8_t, 64> pool{};
    std::size_t used = pool.size();
    while (out.size() < length) {
        if (used == pool.size()) {
            quill::base::random_bytes(pool);
            used = 0;
        }
        const std::size_t b = pool[used++];
        if (b < limit) out.push_back(alphabet[b % alphabet.size()]);
    }
    return out;
}

std::string ice_generate_candidate_id() { return "candidate:" + ice_random_string(32, RUNES_CANDIDATE_ID_FOUNDATION); }

std::string ice_generate_ufrag() { return ice_random_string(16, RUNES_ALPHA); }

std::string ice_generate_pwd() { return ice_random_string(32, RUNES_ALPHA); }

}  // namespace kestrune
