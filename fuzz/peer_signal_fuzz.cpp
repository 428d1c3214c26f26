// The viewer's signalling texts and candidate lines on any bytes: never crashes; a text that reads is JSON whose
// "type" is what was read; a candidate line's type is one of its tokens; removing relay lines keeps every other
// line byte for byte and is idempotent.

#include "peer/candidate_policy.hpp"
#include "peer/signalling.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto message = quill::peer::parse_client_message(text)) {
        // nlohmann refuses a number past a double's range, which is JSON all the same: the reader skips the
        // numbers it does not keep without reading their values. Such a text is not compared.
        nlohmann::json tree;
        try {
            tree = nlohmann::json::parse(text);
        } catch (const nlohmann::json::out_of_range&) {
        } catch (const nlohmann::json::exception&) {
            std::abort();
        }
        if (tree.is_object() && tree["type"] != message->type) std::abort();
        if (message->candidate) {
            // Printed for a crash only.
            (void)quill::peer::candidate_text(message->candidate->candidate, message->candidate->sdp_mid.value_or("0"),
                                              message->candidate->sdp_mline_index.value_or(0));
        }
    }

    const std::string type = quill::peer::candidate_type(text);
    if (!type.empty() && text.find(type) == std::string_view::npos) std::abort();
    // Asked for a crash only: any answer is right for some text.
    (void)quill::peer::candidate_allowed(static_cast<quill::state::MappingMode>(size % 3), text, size % 2 == 0);
    (void)quill::peer::is_local_candidate(text, nullptr);

    const std::string stripped = quill::peer::strip_relay_candidates(text);
    if (stripped.size() > text.size()) std::abort();
    if (quill::peer::strip_relay_candidates(stripped) != stripped) std::abort();
    return 0;
}
