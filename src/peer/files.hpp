#pragma once
// A viewer's file requests: list a folder ("dir"), fetch a file of up to 20 MiB ("get"), open a path with its
// default program ("open"). Every path goes through the gate of file_paths.hpp; every failure of the file system
// or of the gate is the one word "closed". All of it blocks on the file system: run it on the blocking pool.

#include "peer/channel_messages.hpp"
#include "peer/file_paths.hpp"
#include "platform/viewer_files.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quill::peer {

inline constexpr std::size_t LISTING_CAP = 200;
inline constexpr std::uint64_t FILE_SIZE_LIMIT = 20 * 1024 * 1024;
inline constexpr std::size_t FILE_CHUNK = 24'576;

std::string list_folder(std::uint64_t id, const std::string& path, const FileRoots& roots);
std::string open_path(std::uint64_t id, const std::string& path, const FileRoots& roots);

// A "get" that passed the gate and the size check, before its bytes are read.
struct FileToSend {
    std::uint64_t id = 0;
    std::string name;
    std::string canonical;
    std::uint64_t size = 0;  // as the check found it
};
// The refusal's one text, or the file to read.
std::variant<std::string, FileToSend> check_file_transfer(std::uint64_t id, const std::string& path,
                                                          const FileRoots& roots);

// A file read whole for a "get": one buffer for the whole transfer, its chunks views into it.
struct FileBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    // Chunks of 24,576 bytes, the last one shorter; an empty file has one empty chunk.
    std::size_t chunk_count() const { return size == 0 ? 1 : (size + FILE_CHUNK - 1) / FILE_CHUNK; }
    std::span<const std::uint8_t> chunk(std::size_t seq) const;
};
// The file's bytes, or the refusal's text ("closed" with its name, or "large" for a file that grew past the limit
// since its size was read).
std::variant<std::string, FileBytes> read_file_to_send(const FileToSend& file);

// The texts of one transfer's chunks, written one at a time into a buffer that is kept from chunk to chunk, so
// that a transfer of any length holds one chunk's text.
class FileChunkTexts {
public:
    FileChunkTexts(std::uint64_t id, const std::string& name);
    // The text of chunk `seq`, valid until the next call.
    std::string_view text(std::size_t seq, bool last, std::span<const std::uint8_t> chunk);

private:
    std::string before_last_;  // from the end of "b64"'s value to "last"'s
    std::string after_last_;   // from there to "seq"'s value
    std::string text_;
};

// Every text of a "get", built at once (for callers that hold them all anyway).
std::vector<std::string> file_transfer(std::uint64_t id, const std::string& path, const FileRoots& roots);

// The texts for a files request; nothing when the text is not one.
std::optional<std::vector<std::string>> files_command(std::string_view text);

// One listing entry's JSON object from the enumeration's data, the canonical folder joined with its name.
nlohmann::json listing_entry_json(const platform::FolderEntry& entry, const std::string& folder);
// Whether a name sorts before another: the full lower-case forms compared as bytes.
bool compare_entry_names(const std::string& a_name, const std::string& b_name);
// Seconds since 1970 of a FILETIME, 0 before 1970.
std::uint64_t unix_seconds(std::uint64_t filetime);

}  // namespace quill::peer
