#include "platform/seal.hpp"

#include "platform/random.hpp"
#include "platform/sim/world.hpp"
#include "platform/sim/world_store.hpp"

#include <openssl/evp.h>

#include <memory>

// The simulated data-protection interface is a real seal: AES-256-GCM under a key that lives in a file only this
// user can read, with the computer's GUID and the user's SID bound in as associated data, so a blob from another
// simulated user or computer does not open and any changed byte is refused.
namespace quill::platform {
namespace {

constexpr std::size_t nonce_size = 12, tag_size = 16;

struct Context {
    sim::detail::SealKey key;
    std::string bound;  // associated data
};

std::optional<Context> user_context(bool create) {
    std::filesystem::path file;
    Context ctx;
    {
        auto w = sim::world();
        file = sim::detail::user_key_file(w->root, w->user_sid);
        ctx.bound = "quillrest sim seal\n" + w->machine_guid + "\n" + w->user_sid;
    }
    if (auto key = sim::detail::read_user_key(file)) {
        ctx.key = *key;
        return ctx;
    }
    if (!create) return std::nullopt;
    auto made = sim::detail::make_user_key(file);
    if (!made) return std::nullopt;
    ctx.key = *made;
    return ctx;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::optional<std::vector<std::uint8_t>> seal_for_user(std::span<const std::uint8_t> data, std::string_view) {
    if (sim::world()->seal_refused) return std::nullopt;
    auto ctx = user_context(true);
    if (!ctx) return std::nullopt;
    std::vector<std::uint8_t> out(nonce_size + data.size() + tag_size);
    if (!system_random(std::span(out).first(nonce_size))) return std::nullopt;
    CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, ctx->key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ctx->bound.data()),
                          static_cast<int>(ctx->bound.size())) != 1 ||
        EVP_EncryptUpdate(c.get(), out.data() + nonce_size, &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), out.data() + nonce_size + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out.data() + nonce_size + data.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> unseal_for_user(std::span<const std::uint8_t> blob) {
    if (blob.size() < nonce_size + tag_size) return std::nullopt;
    auto ctx = user_context(false);
    if (!ctx) return std::nullopt;
    const auto body = blob.subspan(nonce_size, blob.size() - nonce_size - tag_size);
    std::vector<std::uint8_t> tag(blob.end() - tag_size, blob.end());
    std::vector<std::uint8_t> out(body.size());
    CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, ctx->key.data(), blob.data()) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ctx->bound.data()),
                          static_cast<int>(ctx->bound.size())) != 1 ||
        EVP_DecryptUpdate(c.get(), out.data(), &len, body.data(), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.get(), out.data() + len, &len) != 1) {
        return std::nullopt;
    }
    return out;
}

}  // namespace quill::platform
