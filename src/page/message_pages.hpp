#pragma once
// The fixed message pages: one dark paragraph with a sentence and a link back to the page. Each is one text,
// written out whole at compile time.

#include <string_view>

namespace quill::page {

#define QUILL_MESSAGE_PAGE(sentence, link_word)                                                               \
    "<!DOCTYPE html><html><body style=\"background:#12110f;color:#f4f1ea;font:16px sans-serif\"><p>" sentence \
    " <a href=\"/\" style=\"color:#f0d7b0\">" link_word "</a>.</p></body></html>"

// The common failure page: the website could not be reached, or a local save failed.
inline constexpr std::string_view WEBSITE_DID_NOT_ANSWER_PAGE =
    QUILL_MESSAGE_PAGE("The website did not answer.", "Try again");
inline constexpr std::string_view EMAIL_OR_PASSWORD_PAGE =
    QUILL_MESSAGE_PAGE("That email or password did not match.", "Try again");
inline constexpr std::string_view CONFIRM_EMAIL_PAGE =
    QUILL_MESSAGE_PAGE("Confirm that email on the Quillrest website first, then come back.", "Try again");
inline constexpr std::string_view TOO_MANY_ACCOUNTS_PAGE =
    QUILL_MESSAGE_PAGE("This computer already has 20 accounts. Remove one before adding another.", "Back");
inline constexpr std::string_view SIGNED_IN_FOR_THIS_RUN_PAGE = QUILL_MESSAGE_PAGE(
    "This computer is signed in for this run. The sign-in file could not be saved. Leave this window open. After "
    "it closes, sign in again.",
    "Continue");
inline constexpr std::string_view NOT_SIGNED_OUT_PAGE =
    QUILL_MESSAGE_PAGE("The website did not sign this computer out, so the plain file was kept.", "Try again");
inline constexpr std::string_view TOKEN_NOT_REPLACED_PAGE =
    QUILL_MESSAGE_PAGE("The website did not replace the token.", "Back");
inline constexpr std::string_view TOKEN_NOT_SAVED_PAGE = QUILL_MESSAGE_PAGE(
    "The website token could not be saved on this computer, so this sign-in was not kept.", "Try again");
inline constexpr std::string_view SESSIONS_NOT_ENDED_PAGE =
    QUILL_MESSAGE_PAGE("The website did not end the sessions.", "Back");

#undef QUILL_MESSAGE_PAGE

}  // namespace quill::page
