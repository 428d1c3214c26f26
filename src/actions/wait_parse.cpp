#include "actions/wait_clip.hpp"

#include "actions/action_text.hpp"

#include "base/utf.hpp"

#include <limits>

namespace quill::actions {

namespace {

constexpr std::string_view PASS_ONE =
    "Pass one of win, el, or text. Example: /wait?win=Notepad&t=5. Add gone=1 to wait until it leaves.";
constexpr std::string_view WAIT_TEXT_LONG =
    "The wait text is longer than 80 characters. Use a shorter title, name, or word.";
constexpr std::string_view BAD_SECONDS = "t is seconds from 0 to 30.";
constexpr std::string_view TOO_MANY_SECONDS = "t is seconds from 0 to 30. Example: t=5.";
bool is_gone(std::string_view gone) { return gone == "1" || ascii_lower(gone) == "true"; }

}  // namespace

base::Result<WaitCondition> parse_wait_condition(std::string_view win, std::string_view el, std::string_view text,
                                                 std::string_view gone, std::string_view t) {
    const int given = (win.empty() ? 0 : 1) + (el.empty() ? 0 : 1) + (text.empty() ? 0 : 1);
    if (given != 1) return base::Error(std::string(PASS_ONE));
    const std::string_view kind = !win.empty() ? "win" : !el.empty() ? "el" : "text";
    const std::string_view value = !win.empty() ? win : !el.empty() ? el : text;
    if (base::utf8_scalar_count(value) > WAIT_TEXT_CHARACTERS) return base::Error(std::string(WAIT_TEXT_LONG));

    WaitCondition c;
    if (!t.empty()) {
        const auto seconds = parse_count(t, std::numeric_limits<std::uint64_t>::max());
        if (!seconds) return base::Error(std::string(BAD_SECONDS));
        if (*seconds > WAIT_SECONDS_LIMIT) return base::Error(std::string(TOO_MANY_SECONDS));
        c.seconds = *seconds;
    }
    c.gone = is_gone(gone);
    c.condition = std::string(kind) + ":" + std::string(value);
    return c;
}

std::pair<std::string, std::string> split_wait_condition(const std::string& condition) {
    const auto colon = condition.find(':');
    if (colon == std::string::npos) return {condition, {}};
    return {condition.substr(0, colon), condition.substr(colon + 1)};
}

}  // namespace quill::actions
