// A viewer's files and clipboard requests on the simulated computer: the path gate (what it admits, what it
// refuses, and that it never opens what does not lie under a root by its text), listings with their cap and
// order, transfers at and past the size limit, opening, and the clipboard's limits.

#include "peer/clipboard.hpp"
#include "peer/files.hpp"

#include "platform/folders.hpp"
#include "platform/sim/clipboard_world.hpp"
#include "platform/sim/world.hpp"

#include "base/base64.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quill::peer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_file(const fs::path& path, std::size_t size, char fill = 'q') {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

struct Files : testing::Test {
    fs::path root = platform::sim::world()->root;
    fs::path documents = platform::known_folder(platform::KnownFolder::Documents).value();
    fs::path outside = fs::temp_directory_path() / ("quill-outside-" + std::to_string(::getpid()));

    void SetUp() override {
        fs::create_directories(root / "D");
        platform::sim::world()->drives['D'] = root / "D";
        fs::create_directories(outside);
        write_file(outside / "secret.txt", 5);
        write_file(documents / "a.txt", 3);
        fs::create_symlink(outside, documents / "out");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(outside, ec);
    }

    bool opened(const std::string& path) {
        auto w = platform::sim::world();
        return std::find(w->opened_paths.begin(), w->opened_paths.end(), path) != w->opened_paths.end();
    }
};

TEST_F(Files, TheGateAdmitsOnlyUnderARootAndNeverOpensWhatItsTextPutsElsewhere) {
    const auto roots = current_file_roots();
    ASSERT_EQ(roots.drives, (std::vector<std::string>{"C:\\", "D:\\"}));
    ASSERT_EQ(roots.known_folders.size(), 4u);
    const std::string a = fs::canonical(documents / "a.txt").string();
    struct Case {
        std::string path;
        bool admitted;
        bool may_open;
    };
    const std::vector<Case> cases = {
        {(documents / "a.txt").string(), true, true},
        {"C:\\Users\\quill\\Documents\\a.txt", true, true},
        {"c:/users/quill/documents/a.txt", false, true},  // the simulated disk minds case; Windows would not
        {"\\\\?\\C:\\Users\\quill\\Documents\\a.txt", true, true},
        {"this-pc", false, false},
        {"", false, false},
        {std::string("C:\\Users\\quill\\Documents\\a.txt") + std::string(1, '\0') + "x", false, false},
        {(documents / "sub" / ".." / "a.txt").string(), false, false},
        {"C:\\Users\\quill\\Documents\\.. \\Documents\\a.txt", false, false},
        {(outside / "secret.txt").string(), false, false},
        {(documents / "out" / "secret.txt").string(), false, true},  // a link out: opened, then refused
        {"C:\\Users\\quill\\Documents\\CON", false, false},
        {"C:\\Users\\quill\\Documents\\nul.txt", false, false},
        {"C:\\Users\\quill\\Documents\\COM1 .log", false, false},
        {"C:\\Users\\quill\\Documents\\lpt9", false, false},
        {"\\\\.\\pipe\\quill", false, false},
        {"\\\\?\\GLOBALROOT\\Device\\Null", false, false},
        {"\\\\server\\share\\file.txt", false, false},
        {"\\\\?\\UNC\\server\\share\\file.txt", false, false},
        {"Z:\\file.txt", false, false},
        {"Users\\quill\\Documents\\a.txt", false, false},
        {"C:\\Users\\quill\\Documents\\missing.txt", false, true},
    };
    for (const auto& c : cases) {
        platform::sim::world()->opened_paths.clear();
        auto admitted = resolve_allowed_path(c.path, roots);
        EXPECT_EQ(admitted.has_value(), c.admitted) << c.path;
        if (admitted) {
            EXPECT_EQ(*admitted, a) << c.path;
        }
        if (!c.may_open) {
            EXPECT_FALSE(opened(c.path)) << c.path << " was opened";
        }
    }
}

TEST_F(Files, ListingsKeepTheirFixedListsTheCapAndTheOrder) {
    const auto roots = current_file_roots();
    auto start = json::parse(list_folder(4, "", roots));
    EXPECT_EQ(start["id"], 4);
    EXPECT_EQ(start["path"], "");
    std::vector<std::string> names;
    for (const auto& e : start["entries"]) names.push_back(e["n"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Desktop", "Documents", "Downloads", "Pictures", "This PC"}));
    EXPECT_EQ(start["entries"][4]["path"], "this-pc");

    EXPECT_EQ(list_folder(0, "this-pc", roots),
              R"({"entries":[{"dir":true,"mtime":0,"n":"C:\\","path":"C:\\","size":0},)"
              R"({"dir":true,"mtime":0,"n":"D:\\","path":"D:\\","size":0}],"id":0,"path":"this-pc","t":"dir"})");

    const fs::path folder = root / "D" / "mixed";
    fs::create_directories(folder / "zeta");
    fs::create_directories(folder / "Alpha");
    write_file(folder / "C.txt", 1);
    write_file(folder / "b.txt", 2);
    write_file(folder / "\xC3\x89lan.txt", 3);  // É, sorted by é
    write_file(folder / "eagle.txt", 4);
    fs::create_directory_symlink(folder / "zeta", folder / "ln");
    write_file(folder / "old.txt", 6);
    // Ten years before 1970.
    const auto before_1970 = std::chrono::system_clock::time_point(-std::chrono::hours(24 * 3652));
    fs::last_write_time(folder / "old.txt", std::chrono::file_clock::from_sys(before_1970));
    auto listed = json::parse(list_folder(9, "D:\\mixed", roots));
    const std::string canonical = fs::canonical(folder).string();
    EXPECT_EQ(listed["path"], canonical);
    names.clear();
    for (const auto& e : listed["entries"]) names.push_back(e["n"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "b.txt", "C.txt", "eagle.txt", "ln", "old.txt",
                                                "\xC3\x89lan.txt"}));
    for (const auto& e : listed["entries"]) {
        if (e["n"] == "old.txt") {
            EXPECT_EQ(e["mtime"], 0);
        }
        if (e["n"] == "eagle.txt") {
            EXPECT_EQ(e["size"], 4);
            EXPECT_GT(e["mtime"].get<std::uint64_t>(), 1'600'000'000u);
            EXPECT_EQ(e["path"], canonical + "/eagle.txt");
        }
        if (e["n"] == "ln") {
            EXPECT_EQ(e["dir"], false);
        }
    }
    // The link is still listed through: the resolved path decides.
    EXPECT_FALSE(json::parse(list_folder(1, canonical + "/ln", roots)).contains("error"));

    const fs::path many = root / "D" / "many";
    for (int i = 0; i < 250; ++i) write_file(many / ("f" + std::to_string(i)), 1);
    for (int i = 0; i < 10; ++i) fs::create_directories(many / ("d" + std::to_string(i)));
    auto capped = json::parse(list_folder(2, "D:\\many", roots));
    ASSERT_EQ(capped["entries"].size(), 200u);
    bool files_began = false;
    std::string last_dir;
    std::string last_file;
    for (const auto& e : capped["entries"]) {
        const std::string n = e["n"];
        if (e["dir"]) {
            EXPECT_FALSE(files_began) << n;
            EXPECT_LT(last_dir, n);
            last_dir = n;
        } else {
            files_began = true;
            EXPECT_LT(last_file, n);
            last_file = n;
        }
    }

    EXPECT_EQ(list_folder(3, "D:\\mixed\\b.txt", roots),
              R"({"entries":[],"error":"closed","id":3,"path":")" + canonical + R"(/b.txt","t":"dir"})");
    EXPECT_EQ(list_folder(3, "\\\\.\\pipe\\x", roots),
              R"({"entries":[],"error":"closed","id":3,"path":"\\\\.\\pipe\\x","t":"dir"})");
}

TEST_F(Files, TransfersCutChunksAtTheLimitAndRefuseWhatTheyCannotSend) {
    const auto roots = current_file_roots();
    const fs::path folder = root / "D" / "get";
    std::string content(FILE_SIZE_LIMIT, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 5000);
    fs::create_directories(folder);
    std::ofstream(folder / "limit.bin", std::ios::binary) << content;
    auto texts = file_transfer(5, "D:\\get\\limit.bin", roots);
    ASSERT_EQ(texts.size(), 854u);
    std::string joined;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        auto chunk = json::parse(texts[k]);
        EXPECT_EQ(chunk["seq"], k);
        EXPECT_EQ(chunk["last"], k == 853);
        EXPECT_EQ(chunk["name"], "limit.bin");
        EXPECT_EQ(chunk["id"], 5);
        if (k < 853) {
            EXPECT_EQ(chunk["b64"].get<std::string>().size(), 32'768u);
        }
        auto bytes = base::base64_decode(chunk["b64"].get<std::string>());
        ASSERT_TRUE(bytes);
        joined.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(joined.size(), content.size());
    EXPECT_TRUE(joined == content);
    // The chunk texts have their keys in ascending order.
    EXPECT_EQ(texts[0].rfind(R"({"b64":")", 0), 0u);

    std::ofstream(folder / "limit.bin", std::ios::app | std::ios::binary) << "x";
    EXPECT_EQ(file_transfer(5, "D:\\get\\limit.bin", roots),
              std::vector<std::string>{R"({"error":"large","id":5,"name":"limit.bin","size":20971521,"t":"file"})"});

    write_file(folder / "one.bin", FILE_CHUNK);
    auto one = file_transfer(6, "D:\\get\\one.bin", roots);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(json::parse(one[0])["last"], true);
    write_file(folder / "empty.bin", 0);
    EXPECT_EQ(file_transfer(7, "D:\\get\\empty.bin", roots),
              std::vector<std::string>{R"({"b64":"","id":7,"last":true,"name":"empty.bin","seq":0,"t":"file"})"});

    // A file that changed since its check is read as it is now: grown within the limit it is sent whole, grown
    // past it refused.
    auto checked = check_file_transfer(9, "D:\\get\\one.bin", roots);
    ASSERT_TRUE(std::holds_alternative<FileToSend>(checked));
    write_file(folder / "one.bin", 2 * FILE_CHUNK + 5);
    auto grown = read_file_piece(std::get<FileToSend>(checked), 0);
    ASSERT_TRUE(std::holds_alternative<FilePiece>(grown));
    EXPECT_EQ(std::get<FilePiece>(grown).bytes.size(), 2 * FILE_CHUNK + 5);
    EXPECT_TRUE(std::get<FilePiece>(grown).ends);
    EXPECT_EQ(std::get<FilePiece>(grown).chunk_count(), 3u);
    EXPECT_EQ(std::get<FilePiece>(grown).chunk(2).size(), 5u);
    auto stale = std::get<FileToSend>(checked);
    stale.canonical.replace(stale.canonical.rfind("one.bin"), 7, "limit.bin");  // now 20 MiB and one byte
    EXPECT_EQ(std::get<std::string>(read_file_piece(stale, FILE_SIZE_LIMIT / FILE_PIECE * FILE_PIECE)),
              R"({"error":"large","id":9,"name":"one.bin","size":20971521,"t":"file"})");

    // The file is read a piece at a time: where a piece ends, or the file with it, the chunks go on unbroken and
    // only the file's last one says so.
    for (const std::size_t size : {FILE_PIECE, FILE_PIECE + 1, 2 * FILE_PIECE}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 977);
        std::ofstream(folder / "pieces.bin", std::ios::binary | std::ios::trunc) << bytes;
        auto pieces = file_transfer(4, "D:\\get\\pieces.bin", roots);
        ASSERT_EQ(pieces.size(), (size + FILE_CHUNK - 1) / FILE_CHUNK);
        std::string got;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            auto chunk = json::parse(pieces[k]);
            EXPECT_EQ(chunk["seq"], k);
            EXPECT_EQ(chunk["last"], k + 1 == pieces.size());
            auto decoded = base::base64_decode(chunk["b64"].get<std::string>());
            ASSERT_TRUE(decoded);
            got.append(decoded->begin(), decoded->end());
        }
        EXPECT_TRUE(got == bytes);
    }

    const std::string closed = R"({"error":"closed","id":8,"t":"file"})";
    EXPECT_EQ(file_transfer(8, "D:\\get", roots), std::vector<std::string>{closed});
    EXPECT_EQ(file_transfer(8, "this-pc", roots), std::vector<std::string>{closed});
    EXPECT_EQ(file_transfer(8, "D:\\get\\..\\get\\one.bin", roots), std::vector<std::string>{closed});
    platform::sim::world()->file_reads_fail = true;
    EXPECT_EQ(file_transfer(8, "D:\\get\\one.bin", roots),
              std::vector<std::string>{R"({"error":"closed","id":8,"name":"one.bin","t":"file"})"});
}

TEST_F(Files, OpenReportsTheShellsAnswerAndFilesCommandAnswersOnlyFilesRequests) {
    EXPECT_EQ(files_command(R"({"t":"open","id":2,"path":"C:\\Users\\quill\\Documents\\a.txt"})"),
              std::vector<std::string>{R"({"id":2,"ok":true,"t":"opened"})"});
    EXPECT_EQ(platform::sim::world()->opened_documents.back(), fs::canonical(documents / "a.txt").string());
    EXPECT_EQ(files_command(R"({"t":"open","path":"this-pc"})"),
              std::vector<std::string>{R"({"id":0,"ok":false,"t":"opened"})"});
    platform::sim::world()->shell_open_fails = true;
    EXPECT_EQ(files_command(R"({"t":"open","id":3,"path":"C:\\Users\\quill\\Documents\\a.txt"})"),
              std::vector<std::string>{R"({"id":3,"ok":false,"t":"opened"})"});
    EXPECT_FALSE(files_command(R"({"t":"ping"})"));
    EXPECT_FALSE(files_command("dir"));
}

TEST(Clipboard, ReadsAndWritesWithinTheLimits) {
    namespace sim = platform::sim;
    const auto held_units = [] {
        std::size_t units = 0;
        sim::with_clipboard_world([&](sim::ClipboardWorld& c) { units = c.text ? c.text->size() : 0; });
        return units;
    };
    const auto hold = [](std::u16string text) {
        sim::with_clipboard_world([&](sim::ClipboardWorld& c) { c.text = std::move(text); });
    };
    EXPECT_EQ(clip_reply(get_clipboard_text()), R"({"s":"","t":"clip"})");
    EXPECT_TRUE(set_clipboard_text(std::string(8001, 'a')));
    EXPECT_EQ(held_units(), 8000u);
    std::string astral;
    for (int i = 0; i < 8000; ++i) astral += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(set_clipboard_text(astral));
    EXPECT_EQ(held_units(), 16'000u);
    // Read: at most 8000 units (4000 pairs here), up to the first NUL.
    EXPECT_EQ(get_clipboard_text().size(), 16'000u);
    hold(std::u16string(u"before") + u'\0' + u"after");
    EXPECT_EQ(get_clipboard_text(), "before");
    hold(std::u16string(10'000, u'z'));
    EXPECT_EQ(get_clipboard_text().size(), 8000u);
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.open_fails = true; });
    EXPECT_EQ(get_clipboard_text(), "");
    EXPECT_FALSE(set_clipboard_text("x"));
    sim::reset_clipboard_world();
}

}  // namespace
}  // namespace quill::peer
