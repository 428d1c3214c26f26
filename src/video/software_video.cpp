#include "video/software_video.hpp"

#include "video/openh264_library.hpp"
#include "video/video_switches.hpp"

#include "base/output.hpp"

#include <bzlib.h>
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace quill::video {
namespace {

std::mutex host_mutex;
std::optional<FetchHost> host_override;

// Present enough to skip a download: a file of at least 64 bytes that starts like the library.
bool library_present() {
    auto path = openh264_dll_path();
    if (!path) return false;
    const auto bytes = read_library_file(*path);
    const std::string magic = openh264_file_rule().magic;
    return bytes && bytes->size() >= 64 && bytes->starts_with(magic);
}

bool file_passes(const std::filesystem::path& path) {
    const auto bytes = read_library_file(path);
    return bytes && verify_openh264_digest(base::bytes_of(*bytes));
}

std::string bzip2_error_text(int code) {
    switch (code) {
        case BZ_DATA_ERROR: return "the bzip2 data is damaged";
        case BZ_DATA_ERROR_MAGIC: return "the data is not bzip2";
        case BZ_MEM_ERROR: return "bzip2 ran out of memory";
        case BZ_UNEXPECTED_EOF: return "the bzip2 data ends early";
        default: return fmt::format("bzip2 failed ({})", code);
    }
}

base::Result<void> place_library(const std::filesystem::path& dll, const Bytes& library) {
    std::error_code ec;
    std::filesystem::create_directories(dll.parent_path(), ec);
    if (ec) return base::Error::from_os(ec);
    const auto part = openh264_part_path(dll);
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) return base::Error::from_errno(errno);
        out.write(reinterpret_cast<const char*>(library.data()), static_cast<std::streamsize>(library.size()));
        out.close();
        if (!out) return base::Error::from_errno(errno);
    }
    std::filesystem::rename(part, dll, ec);
    if (ec) {
        std::error_code copy_error;
        std::filesystem::copy_file(part, dll, std::filesystem::copy_options::overwrite_existing, copy_error);
        if (copy_error) return base::Error::from_os(copy_error);
    }
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return {};
}

void finish_download_thread(const base::Result<void>& result);

void openh264_download_thread() {
    base::Result<void> result = base::Error("the download failed");
    try {
        result = download_openh264();
    } catch (...) {
        result = base::Error("the download failed");
    }
    OPENH264_DOWNLOADING.store(false);
    finish_download_thread(result);
    OPENH264_DOWNLOADS_ENDED.fetch_add(1);
    OPENH264_DOWNLOADS_ENDED.notify_all();
}

void finish_download_thread(const base::Result<void>& result) {
    if (SOFTWARE_VIDEO_SWITCHED_OFF.load() || !SOFTWARE_VIDEO.load()) return;
    if (!result) {
        OPENH264_UNAVAILABLE.store(true);
        const std::string notice = openh264_unavailable_sentence(result.error().message());
        set_video_notice(notice);
        base::err_line("Quillrest: " + notice);
        return;
    }
    OPENH264_UNAVAILABLE.store(false);
    OPENH264_RETRY_AT.store(0);
    OPENH264_MISSING_REPORTED.store(false);
    ENCODER_GENERATION.fetch_add(1);
}

}  // namespace

FetchHost openh264_download_host() {
    FetchHost host{std::string(OPENH264_DOWNLOAD_HOST), OPENH264_DOWNLOAD_PORT, {}};
    {
        std::lock_guard lock(host_mutex);
        if (host_override) host = *host_override;
    }
    // A test copy's own download server carries a certificate of the test's CA, which only it trusts.
    if (const auto folder = openh264_test_copy_folder()) {
        if (auto roots = read_library_file(*folder / OPENH264_TEST_ROOTS_FILE)) host.extra_roots_pem = std::move(*roots);
    }
    return host;
}

void set_openh264_download_host(FetchHost host) {
    std::lock_guard lock(host_mutex);
    host_override = std::move(host);
}

base::Result<Bytes> unpack_openh264(base::ByteView body) {
    if (body.size() >= 2 && body[0] == 'M' && body[1] == 'Z') {
        if (body.size() > MAX_OPENH264_LIBRARY) return base::Error("the OpenH264 file is too large");
        return Bytes(body.begin(), body.end());
    }
    bz_stream stream{};
    if (int init = BZ2_bzDecompressInit(&stream, 0, 0); init != BZ_OK) return base::Error(bzip2_error_text(init));
    Bytes out;
    std::vector<char> buffer(8192);
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(body.data()));
    stream.avail_in = static_cast<unsigned>(body.size());
    int code = BZ_OK;
    // The output may reach one byte past the limit, which is how an oversized library is told apart.
    while (code == BZ_OK && out.size() <= MAX_OPENH264_LIBRARY) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<unsigned>(buffer.size());
        code = BZ2_bzDecompress(&stream);
        const std::size_t produced = buffer.size() - stream.avail_out;
        const std::size_t room = MAX_OPENH264_LIBRARY + 1 - out.size();
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(produced, room)));
        if (code == BZ_OK && stream.avail_in == 0 && produced == 0) code = BZ_UNEXPECTED_EOF;
    }
    BZ2_bzDecompressEnd(&stream);
    if (out.size() > MAX_OPENH264_LIBRARY) return base::Error("the OpenH264 file is too large");
    if (code != BZ_STREAM_END) return base::Error(bzip2_error_text(code));
    return out;
}

base::Result<void> download_openh264() {
    std::filesystem::path dll;
    {
        std::lock_guard lock(OPENH264_FILE_LOCK);
        auto path = openh264_dll_path();
        if (!path) return path.error();
        dll = *path;
        if (file_passes(dll)) return {};
    }

    std::promise<base::Result<Bytes>> promise;
    auto future = promise.get_future();
    if (!start_openh264_fetch(std::move(promise), openh264_download_host(), std::string(OPENH264_ARCHIVE_PATH),
                              OPENH264_MAX_BODY))
        return base::Error("Cisco did not answer");
    if (future.wait_for(OPENH264_FETCH_WAIT) != std::future_status::ready) return base::Error("Cisco took too long");
    base::Result<Bytes> body = base::Error("Cisco took too long");
    try {
        body = future.get();
    } catch (const std::future_error&) {
        return base::Error("Cisco took too long");
    }
    if (!body) return body.error();
    auto library = unpack_openh264(*body);
    if (!library) return library.error();

    std::lock_guard lock(OPENH264_FILE_LOCK);
    if (file_passes(dll)) return {};  // another download placed it meanwhile
    if (auto checked = verify_openh264_digest(*library); !checked) return checked.error();
    return place_library(dll, *library);
}

void set_software_video(bool on) {
    if (SOFTWARE_VIDEO.exchange(on) == on) return;
    OPENH264_MISSING_REPORTED.store(false);
    if (on) {
        SOFTWARE_VIDEO_SWITCHED_OFF.store(false);
        OPENH264_UNAVAILABLE.store(false);
        OPENH264_RETRY_AT.store(0);
        if (SOFTWARE_VIDEO.load() && !OPENH264_UNAVAILABLE.load() && !OPENH264_DOWNLOADING.load() &&
            !library_present()) {
            OPENH264_DOWNLOADING.store(true);
            bool started = true;
            try {
                std::thread(openh264_download_thread).detach();
            } catch (...) {
                started = false;
            }
            if (!started) {
                OPENH264_DOWNLOADING.store(false);
                OPENH264_UNAVAILABLE.store(true);
                const std::string notice = openh264_unavailable_sentence("the download could not start");
                set_video_notice(notice);
                base::err_line("Quillrest: " + notice);
            }
        }
        base::out_line("H.264 encoder: OpenH264 (software video is on)");
    } else {
        SOFTWARE_VIDEO_SWITCHED_OFF.store(true);
        OPENH264_UNAVAILABLE.store(false);
        OPENH264_RETRY_AT.store(0);
        set_video_notice("");
        forget_all_drops();
    }
    ENCODER_GENERATION.fetch_add(1);
}

}  // namespace quill::video
