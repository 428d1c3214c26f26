#include "state/public_state.hpp"

#include "base/text.hpp"

namespace quill::state {

PublicState::PublicState(std::string key, Saved loaded)
    : page_key(std::move(key)), saved("saved", std::move(loaded)) {}

std::shared_ptr<PublicState> make_public_state(Saved loaded) {
    return std::make_shared<PublicState>(base::random_hex_token(), std::move(loaded));
}

std::pair<SignInWaiter, SignInWait> make_sign_in_wait() { return base::async::make_channel<SignedIn>(1); }

}  // namespace quill::state
