#include "peer/files.hpp"

#include "platform/shell_open.hpp"

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"

#include <algorithm>

namespace quill::peer {

using nlohmann::json;

namespace {

constexpr std::uint64_t UNIX_EPOCH_FILETIME = 116444736000000000ULL;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The last component of a path, or `fallback` when it has none or it is not valid text.
std::string last_component(const std::string& path, const char* fallback) {
    std::string_view text(path);
    while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
    const auto cut = text.find_last_of("\\/");
    std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
    if (name.empty() || !base::utf8_valid(name) || (name.size() == 2 && name[1] == ':')) return fallback;
    return std::string(name);
}

json fixed_entry(const std::string& name, const std::string& path) {
    return json{{"dir", true}, {"mtime", 0}, {"n", name}, {"path", path}, {"size", 0}};
}

std::string dir_reply(std::uint64_t id, const std::string& path, json entries) {
    return dump(json{{"entries", std::move(entries)}, {"id", id}, {"path", path}, {"t", "dir"}});
}

std::string dir_error(std::uint64_t id, const std::string& path) {
    return dump(json{{"entries", json::array()}, {"error", "closed"}, {"id", id}, {"path", path}, {"t", "dir"}});
}

std::string file_closed(std::uint64_t id) { return dump(json{{"error", "closed"}, {"id", id}, {"t", "file"}}); }

bool names_plain_file(const platform::FolderEntry& entry) {
    if (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY_BIT) return false;
    return !((entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT_BIT) &&
             (entry.reparse_tag & platform::REPARSE_TAG_NAME_SURROGATE_BIT));
}

}  // namespace

std::uint64_t unix_seconds(std::uint64_t filetime) {
    return filetime < UNIX_EPOCH_FILETIME ? 0 : (filetime - UNIX_EPOCH_FILETIME) / 10'000'000;
}

bool compare_entry_names(const std::string& a_name, const std::string& b_name) {
    return base::to_lower_full(a_name) < base::to_lower_full(b_name);
}

json listing_entry_json(const platform::FolderEntry& entry, const std::string& folder) {
    const bool surrogate = (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT_BIT) &&
                           (entry.reparse_tag & platform::REPARSE_TAG_NAME_SURROGATE_BIT);
    const bool dir = (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY_BIT) && !surrogate;
    const std::string name = base::utf8_lossy(entry.name);
    return json{{"dir", dir},
                {"mtime", unix_seconds(entry.last_write)},
                {"n", name},
                {"path", platform::child_path(folder, name)},
                {"size", entry.size}};
}

std::string list_folder(std::uint64_t id, const std::string& path, const FileRoots& roots) {
    if (path == "this-pc") {
        json entries = json::array();
        for (const auto& drive : roots.drives) entries.push_back(fixed_entry(drive, drive));
        return dir_reply(id, "this-pc", std::move(entries));
    }
    if (path.empty()) {
        json entries = json::array();
        for (const auto& folder : roots.known_folders) {
            entries.push_back(fixed_entry(last_component(folder, "Folder"), folder));
        }
        entries.push_back(fixed_entry("This PC", "this-pc"));
        return dir_reply(id, "", std::move(entries));
    }
    auto canonical = resolve_allowed_path(path, roots);
    if (!canonical) return dir_error(id, path);
    auto listed = platform::list_folder_entries(*canonical, LISTING_CAP);
    if (!listed) return dir_error(id, *canonical);

    struct Listed {
        std::string key;
        json entry;
    };
    std::vector<Listed> folders;
    std::vector<Listed> others;
    for (const auto& found : *listed) {
        json entry = listing_entry_json(found, *canonical);
        Listed item{base::to_lower_full(entry["n"].get<std::string>()), std::move(entry)};
        (item.entry["dir"].get<bool>() ? folders : others).push_back(std::move(item));
    }
    auto by_key = [](const Listed& a, const Listed& b) { return a.key < b.key; };
    std::stable_sort(folders.begin(), folders.end(), by_key);
    std::stable_sort(others.begin(), others.end(), by_key);
    json entries = json::array();
    for (auto* group : {&folders, &others}) {
        for (auto& item : *group) entries.push_back(std::move(item.entry));
    }
    return dir_reply(id, *canonical, std::move(entries));
}

std::string open_path(std::uint64_t id, const std::string& path, const FileRoots& roots) {
    auto canonical = resolve_allowed_path(path, roots);
    const bool ok = canonical && platform::shell_open(*canonical);
    return dump(json{{"id", id}, {"ok", ok}, {"t", "opened"}});
}

std::variant<std::string, FileToSend> check_file_transfer(std::uint64_t id, const std::string& path,
                                                          const FileRoots& roots) {
    auto canonical = resolve_allowed_path(path, roots);
    if (!canonical) return file_closed(id);
    auto entry = platform::path_entry(*canonical);
    if (!entry || !names_plain_file(*entry)) return file_closed(id);
    FileToSend file{id, last_component(*canonical, "file"), *canonical, entry->size};
    if (entry->size > FILE_SIZE_LIMIT) {
        return dump(json{{"error", "large"}, {"id", id}, {"name", file.name}, {"size", entry->size}, {"t", "file"}});
    }
    return file;
}

std::span<const std::uint8_t> FilePiece::chunk(std::size_t k) const {
    const std::size_t start = std::min(k * FILE_CHUNK, bytes.size());
    return {bytes.data() + start, std::min(FILE_CHUNK, bytes.size() - start)};
}

std::variant<std::string, FilePiece> read_file_piece(const FileToSend& file, std::uint64_t offset) {
    // Room for the piece and one byte more, never past the limit and one byte more: a file that has grown past the
    // limit shows as one that fills it.
    const std::uint64_t room = std::min<std::uint64_t>(FILE_PIECE + 1, FILE_SIZE_LIMIT + 1 - std::min(offset, FILE_SIZE_LIMIT));
    FilePiece piece;
    piece.offset = offset;
    piece.bytes.resize(static_cast<std::size_t>(room));
    auto read = platform::read_file_into(file.canonical, piece.bytes, offset);
    if (!read) return dump(json{{"error", "closed"}, {"id", file.id}, {"name", file.name}, {"t", "file"}});
    if (offset + *read > FILE_SIZE_LIMIT) {
        return dump(json{{"error", "large"}, {"id", file.id}, {"name", file.name}, {"size", offset + *read}, {"t", "file"}});
    }
    piece.ends = *read <= FILE_PIECE;
    piece.bytes.resize(std::min<std::size_t>(*read, FILE_PIECE));
    return piece;
}

// Written by hand, keys in ascending order, so that a 32 KiB chunk is not copied through a JSON tree.
FileChunkTexts::FileChunkTexts(std::uint64_t id, const std::string& name)
    : before_last_(R"(","id":)" + std::to_string(id) + R"(,"last":)"),
      after_last_(R"(,"name":)" + dump(json(name)) + R"(,"seq":)") {
    text_.reserve(16 + 4 * ((FILE_CHUNK + 2) / 3) + 1 + before_last_.size() + after_last_.size() + 48);
}

std::string_view FileChunkTexts::text(std::size_t seq, bool last, std::span<const std::uint8_t> chunk) {
    text_.clear();
    text_ += R"({"b64":")";
    base::base64_append(text_, chunk);
    text_ += before_last_;
    text_ += last ? "true" : "false";
    text_ += after_last_;
    text_ += std::to_string(seq);
    text_ += R"(,"t":"file"})";
    return text_;
}

std::vector<std::string> file_transfer(std::uint64_t id, const std::string& path, const FileRoots& roots) {
    auto checked = check_file_transfer(id, path, roots);
    if (auto* refused = std::get_if<std::string>(&checked)) return {std::move(*refused)};
    const auto& file = std::get<FileToSend>(checked);
    FileChunkTexts texts_of(id, file.name);
    std::vector<std::string> texts;
    for (std::uint64_t offset = 0;; offset += FILE_PIECE) {
        auto read = read_file_piece(file, offset);
        // What was read before a refusal is not sent: the refusal alone is.
        if (auto* failed = std::get_if<std::string>(&read)) return {std::move(*failed)};
        const auto& piece = std::get<FilePiece>(read);
        for (std::size_t k = 0; k < piece.chunk_count(); ++k) {
            const bool last = piece.ends && k + 1 == piece.chunk_count();
            texts.emplace_back(texts_of.text(piece.first_seq() + k, last, piece.chunk(k)));
        }
        if (piece.ends) return texts;
    }
}

std::optional<std::vector<std::string>> files_command(std::string_view text) {
    auto request = read_files_request(text);
    if (!request) return std::nullopt;
    const auto roots = current_file_roots();
    switch (request->kind) {
        case FilesRequest::Kind::dir: return std::vector<std::string>{list_folder(request->id, request->path, roots)};
        case FilesRequest::Kind::get: return file_transfer(request->id, request->path, roots);
        case FilesRequest::Kind::open: return std::vector<std::string>{open_path(request->id, request->path, roots)};
    }
    return std::nullopt;
}

}  // namespace quill::peer
