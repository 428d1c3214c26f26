#pragma once
// The software video switch and the OpenH264 download it starts when the library is missing: fetched as a bzip2
// archive from the codec vendor, unpacked, checked against the stored digest and placed in the data folder.

#include "video/annex_b.hpp"
#include "video/openh264_fetch.hpp"

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace quill::video {

inline constexpr std::string_view OPENH264_ARCHIVE_PATH = "/openh264-2.6.0-win64.dll.bz2";
inline constexpr std::size_t MAX_OPENH264_LIBRARY = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds OPENH264_FETCH_WAIT{45};

// Download threads that have ended, results stored; raised and notified last by each.
inline std::atomic<std::uint64_t> OPENH264_DOWNLOADS_ENDED{0};

// The file directly in a test copy's config folder with the PEM certificates that copy trusts, beside the
// compiled-in roots, for the download; a normal copy never reads it.
inline constexpr std::string_view OPENH264_TEST_ROOTS_FILE = "openh264-ca.pem";

// Where downloads go: the vendor's host on port 443 unless a test aimed them elsewhere, with a test copy's roots.
FetchHost openh264_download_host();
void set_openh264_download_host(FetchHost host);

// Turns software video on or off (the page's switch, and the saved switch at start); never fails.
void set_software_video(bool on);

// The body of a download as the library: taken as it is when it is the program file itself, else unpacked from
// its first bzip2 stream; at most 8 MiB either way.
base::Result<Bytes> unpack_openh264(base::ByteView body);

// Checks the file in place, and when it is missing or wrong fetches, checks and places a new one.
base::Result<void> download_openh264();

}  // namespace quill::video
