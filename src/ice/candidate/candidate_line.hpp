#pragma once
// Reading the ICE candidate line (RFC 8839 grammar, as peers write it). Writing is the candidate's marshal().

#include "ice/candidate/candidate.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The line's fields: split at runs of Unicode White_Space, no empty fields.
std::vector<std::string_view> split_candidate_fields(std::string_view line);

// Parses one candidate line, without the "candidate:" prefix, into a candidate of the kind it names. Errors, in the
// order they are checked: fewer than 8 fields, a bad component, priority or port, a short "raddr" or "tcptype"
// part or a bad related port, then an unknown type word, then the constructor's own.
Result<std::shared_ptr<Candidate>> ice_unmarshal_candidate(std::string_view line);

}  // namespace kestrune
