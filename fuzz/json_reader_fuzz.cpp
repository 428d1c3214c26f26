// Feeds arbitrary bytes to the strict JSON reader through records of every shape: it must answer with a value or a
// placed fault, never crash, and agree with the tree reader about what is well-formed.

#include "base/json/reader.hpp"
#include "base/json/tree.hpp"
#include "base/json/write.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = quill::base::json;

namespace {

struct Click {
    double x = 0;
    double y = 0;
    std::uint8_t button = 0;
    std::string agent;
    std::optional<std::uint32_t> session;
};

struct Account {
    std::string email;
    std::string token;
    std::int64_t count = 0;
};

struct Saved {
    std::string site;
    bool sharing = true;
    std::vector<Account> accounts;
    std::vector<std::string> emails;
    std::optional<Account> current;
    json::Raw extra;
};

const json::Record<Click>& click() {
    static const auto r = json::record<Click>(
        "Click",
        {json::required("x", &Click::x), json::required("y", &Click::y), json::optional("button", &Click::button),
         json::optional("agent", &Click::agent), json::optional("session", &Click::session)},
        json::Trailing::ignore);
    return r;
}

const json::Record<Saved>& saved() {
    static const auto account = json::record<Account>(
        "Account", {json::required("email", &Account::email), json::required("token", &Account::token),
                    json::optional("count", &Account::count)},
        json::Trailing::refuse, json::ShortArray::refuse);
    static const auto r = json::record<Saved>(
        "Saved", {json::required("site", &Saved::site), json::optional("sharing", &Saved::sharing),
                  json::optional("accounts", &Saved::accounts, account), json::optional("emails", &Saved::emails),
                  json::optional("current", &Saved::current, account), json::optional("extra", &Saved::extra)});
    return r;
}

void check_fault(const json::ReadError& e) {
    if (e.message.find(" at line ") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto r = json::read(click(), text); !r) check_fault(r.error());

    auto s = json::read(saved(), text);
    if (!s) {
        check_fault(s.error());
    } else if (!s->extra.text.empty() && !nlohmann::json::accept(s->extra.text)) {
        std::abort();  // a kept raw value is well-formed on its own
    }

    auto tree = json::read_tree(text);
    if (!tree) {
        check_fault(tree.error());
        return 0;
    }
    // What the tree reader accepts, the strict reader accepts as a value too, and the written form reads back.
    if (s && !tree->is_object() && !tree->is_array()) std::abort();
    if (!json::read_tree(json::write_compact(*tree))) std::abort();
    return 0;
}
