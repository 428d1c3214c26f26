#pragma once
// The agent's random strings: candidate ids and the local username fragment and password.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr std::string_view RUNES_ALPHA = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view RUNES_CANDIDATE_ID_FOUNDATION =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";

// `length` characters of the (ASCII) alphabet, each drawn uniformly and without bias from the cryptographic random
// source.
std::string ice_random_string(std::size_t length, std::string_view alphabet);
inline std::string ice_random_alpha_string(std::size_t length, std::string_view alphabet) {
    return ice_random_string(length, alphabet);
}

// "candidate:" and 32 characters: 42 in all.
std::string ice_generate_candidate_id();
// 16 letters.
std::string ice_generate_ufrag();
// 32 letters.
std::string ice_generate_pwd();

}  // namespace kestrune
