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

// A "get" is read a piece at a time as its chunks go out, so that a transfer holds one piece of its file and not
// the whole of it. A piece is FILE_PIECE_CHUNKS whole chunks; the last piece of a file is shorter.
inline constexpr std::size_t FILE_PIECE_CHUNKS = 16;
inline constexpr std::size_t FILE_PIECE = FILE_PIECE_CHUNKS * FILE_CHUNK;

struct FilePiece {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;  // where in the file it begins
    bool ends = false;         // the file's last chunk is in it
    // Its chunks, the last one shorter; the piece that ends an empty file has one empty chunk.
    std::size_t chunk_count() const { return bytes.empty() ? (ends ? 1 : 0) : (bytes.size() + FILE_CHUNK - 1) / FILE_CHUNK; }
    std::span<const std::uint8_t> chunk(std::size_t k) const;
    std::size_t first_seq() const { return static_cast<std::size_t>(offset / FILE_CHUNK); }
};
// The piece of the file at `offset` (a multiple of FILE_PIECE), or the refusal's text: "closed" with its name when
// it cannot be read, "large" when the file has grown past the limit since its size was read. One byte past the
// piece is read too, which tells whether more follows.
std::variant<std::string, FilePiece> read_file_piece(const FileToSend& file, std::uint64_t offset);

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
