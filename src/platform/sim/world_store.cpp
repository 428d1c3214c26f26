#include "platform/sim/world_store.hpp"

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/unicode.hpp"
#include "platform/environment.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>

// The simulated computer on disk, in its folder:
//   computer.json          the record: identity and registry values (readable by the user alone)
//   keys/<user SID>.key    the user's sealing key, 32 bytes (readable by the user alone)
//   Users/quill/...        the known folders
// Each file is written whole under a temporary name and then linked into place, which fails when the name is
// taken: a file is never seen half written, and two processes making the same computer at once agree on one.
namespace quill::platform::sim::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t RECORD_FORMAT = 1;
constexpr const char* RECORD_FILE = "computer.json";

struct StoredValue {
    std::string hive;
    std::string key;
    std::string value;
    std::string text;
};

struct StoredComputer {
    std::uint32_t format = 0;
    std::string machine_guid;
    std::string user_sid;
    std::vector<StoredValue> registry;
};

const base::json::Record<StoredComputer>& stored_computer_record() {
    namespace json = base::json;
    static const auto value = json::record<StoredValue>("StoredValue", {
        json::required("hive", &StoredValue::hive),
        json::required("key", &StoredValue::key),
        json::required("value", &StoredValue::value),
        json::required("text", &StoredValue::text),
    });
    static const auto record = json::record<StoredComputer>("StoredComputer", {
        json::required("format", &StoredComputer::format),
        json::required("machine_guid", &StoredComputer::machine_guid),
        json::required("user_sid", &StoredComputer::user_sid),
        json::required("registry", &StoredComputer::registry, value),
    });
    return record;
}

std::optional<RegistryHive> hive_of(const std::string& name) {
    if (name == "HKLM") return RegistryHive::LocalMachine;
    if (name == "HKCU") return RegistryHive::CurrentUser;
    return std::nullopt;
}

const char* hive_name(RegistryHive hive) { return hive == RegistryHive::LocalMachine ? "HKLM" : "HKCU"; }

std::string record_text(const World& w) {
    nlohmann::ordered_json registry = nlohmann::ordered_json::array();
    for (const auto& [where, text] : w.registry) {
        const auto& [hive, key, value] = where;
        registry.push_back({{"hive", hive_name(hive)}, {"key", key}, {"value", value}, {"text", text}});
    }
    nlohmann::ordered_json record = {{"format", RECORD_FORMAT},
                                     {"machine_guid", w.machine_guid},
                                     {"user_sid", w.user_sid},
                                     {"registry", registry}};
    return base::json::write_pretty(record) + "\n";
}

bool sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Puts the bytes into `target`, mode 0600, whole or not at all. False (not an error) when the name was taken.
base::Result<bool> publish_file(const fs::path& target, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    fs::path temporary = target;
    temporary += fmt::format(".new-{}-{}", static_cast<long>(::getpid()), counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error::from_errno(errno).with_context("cannot write " + temporary.string());
    int failure = 0;
    for (std::string_view rest = bytes; !rest.empty() && failure == 0;) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            failure = errno;
        }
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    ::close(fd);
    const int linked = failure == 0 ? ::link(temporary.c_str(), target.c_str()) : -1;
    if (failure == 0 && linked != 0) failure = errno;
    ::unlink(temporary.c_str());
    if (failure == EEXIST) return false;
    if (failure != 0) return base::Error::from_errno(failure).with_context("cannot write " + target.string());
    sync_folder(target.parent_path());
    return true;
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

base::Error damaged(const fs::path& folder, const std::string& what) {
    return base::Error(fmt::format("The simulated computer in {} is damaged: {}. Remove that folder to start a new "
                                   "computer there.",
                                   folder.string(), what));
}

// The record of a computer made before; an error names what is wrong with it.
base::Result<void> read_computer(World& w, const fs::path& folder, const std::string& text) {
    auto read = base::json::read(stored_computer_record(), text);
    if (!read) return damaged(folder, std::string(RECORD_FILE) + " does not read (" + read.error().message + ")");
    const StoredComputer& stored = *read;
    if (stored.format != RECORD_FORMAT) {
        return damaged(folder, fmt::format("{} is of format {}, not {}", RECORD_FILE, stored.format, RECORD_FORMAT));
    }
    static const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex sid("S-1-5-21(-[0-9]+){4}");
    if (!std::regex_match(stored.machine_guid, guid)) return damaged(folder, "its machine GUID is not a GUID");
    if (!std::regex_match(stored.user_sid, sid)) return damaged(folder, "its user SID is not a user's SID");
    decltype(World::registry) registry;
    for (const auto& value : stored.registry) {
        auto hive = hive_of(value.hive);
        if (!hive) return damaged(folder, "a registry value has the unknown hive \"" + value.hive + "\"");
        registry[{*hive, value.key, value.value}] = value.text;
    }
    if (!read_user_key(user_key_file(folder, stored.user_sid))) {
        return damaged(folder, "the user's sealing key is missing or not whole");
    }
    World opened;
    fill_computer(opened, folder, stored.machine_guid, stored.user_sid);
    opened.registry = std::move(registry);
    w = std::move(opened);
    return {};
}

// A new computer written into `folder`: its key first, so that a record on disk always has its key.
base::Result<bool> make_computer(World& w, const fs::path& folder) {
    World made;
    fill_computer(made, folder, draw_machine_guid(), draw_user_sid());
    auto key = make_user_key(user_key_file(folder, made.user_sid));
    if (!key) return key.error();
    auto published = publish_file(folder / RECORD_FILE, record_text(made));
    if (!published) return published.error();
    if (!*published) {
        // Another process made the computer first: this one's key belongs to nobody.
        std::error_code ec;
        fs::remove(user_key_file(folder, made.user_sid), ec);
        return false;
    }
    w = std::move(made);
    return true;
}

std::uint32_t draw() {
    static std::random_device device;
    return device();
}

}  // namespace

std::string draw_machine_guid() {
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:08x}{:04x}", draw(), draw() & 0xffff, draw() & 0xffff,
                       draw() & 0xffff, draw(), draw() & 0xffff);
}

std::string draw_user_sid() {
    return fmt::format("S-1-5-21-{}-{}-{}-1001", draw() % 1000000000, draw() % 1000000000, draw() % 1000000000);
}

base::Result<void> open_computer(World& w, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::Error::from_os(ec).with_context("cannot make the simulated computer's folder " + folder.string());
    ::chmod(folder.c_str(), 0700);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto text = read_file(folder / RECORD_FILE)) return read_computer(w, folder, *text);
        if (fs::exists(folder / RECORD_FILE, ec)) return damaged(folder, std::string(RECORD_FILE) + " cannot be read");
        auto made = make_computer(w, folder);
        if (!made) return made.error();
        if (*made) return {};
    }
    return damaged(folder, std::string(RECORD_FILE) + " cannot be read");
}

fs::path user_key_file(const fs::path& root, const std::string& user_sid) {
    return root / "keys" / (user_sid + ".key");
}

std::optional<SealKey> read_user_key(const fs::path& file) {
    auto text = read_file(file);
    if (!text || text->size() != std::tuple_size_v<SealKey>) return std::nullopt;
    SealKey key;
    std::copy(text->begin(), text->end(), key.begin());
    return key;
}

base::Result<SealKey> make_user_key(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    SealKey key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return base::Error("the random source failed while making a sealing key");
    }
    auto published = publish_file(file, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!published) return published.error();
    if (*published) return key;
    auto theirs = read_user_key(file);
    if (!theirs) return base::Error("the sealing key " + file.string() + " is not whole");
    return *theirs;
}

}  // namespace quill::platform::sim::detail

namespace quill::platform::sim {

base::Result<std::filesystem::path> world_store_folder() {
    namespace fs = std::filesystem;
    auto set = [](const char* name) {
        auto value = env_var(name);
        return value ? std::string(base::trim(*value)) : std::string();
    };
    // A test copy's computer sits beside its folder, so that the copy and its computer go together.
    if (const std::string config = set("QUILLREST_CONFIG_DIR"); !config.empty()) {
        fs::path folder = fs::path(config).lexically_normal();
        if (!folder.has_filename()) folder = folder.parent_path();
        return base::ok(fs::absolute(folder).replace_filename(folder.filename().string() + "-sim"));
    }
    // The data folder of the freedesktop base directories: a relative XDG_DATA_HOME counts as unset.
    if (const std::string data = set("XDG_DATA_HOME"); !data.empty() && fs::path(data).is_absolute()) {
        return base::ok(fs::path(data) / "quillrest-sim");
    }
    if (const std::string home = set("HOME"); !home.empty()) {
        return base::ok(fs::path(home) / ".local" / "share" / "quillrest-sim");
    }
    return base::Error("The simulated computer has no folder to live in: set HOME or XDG_DATA_HOME.");
}

}  // namespace quill::platform::sim
