// The simulated computer's JPEG encoder: libjpeg-turbo, which reads the BGRA rows as BGRX directly.

#include "platform/jpeg.hpp"

#include "platform/sim/picture_world.hpp"

#include <turbojpeg.h>

#include <memory>
#include <mutex>

namespace quill::platform {
namespace sim {
namespace {

std::mutex picture_mutex;
PictureWorld the_picture_world;

}  // namespace

void with_picture_world(const std::function<void(PictureWorld&)>& f) {
    std::lock_guard guard(picture_mutex);
    f(the_picture_world);
}

void reset_picture_world() {
    std::lock_guard guard(picture_mutex);
    the_picture_world = PictureWorld{};
}

}  // namespace sim

base::Result<JpegStream> encode_jpeg_stream(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                            std::uint32_t height, std::uint8_t quality, std::size_t longest) {
    std::optional<std::string> fails;
    std::size_t extra = 0;
    sim::with_picture_world([&](sim::PictureWorld& w) {
        ++w.jpeg.encodes;
        fails = w.jpeg.fails_with;
        extra = w.jpeg.extra_bytes;
    });
    if (fails) return base::Error(*fails);
    if (bgra.size() < std::size_t{4} * width * height) return base::Error("The parameter is incorrect.");

    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    if (!handle) return base::Error(tjGetErrorStr2(nullptr));
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int done = tjCompress2(handle.get(), bgra.data(), static_cast<int>(width), 0, static_cast<int>(height),
                                 TJPF_BGRX, &out, &size, TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
    if (done != 0) return base::Error(tjGetErrorStr2(handle.get()));

    JpegStream stream;
    stream.size = std::uint64_t{size} + extra;
    if (stream.size <= longest) {
        stream.bytes.assign(out, out + size);
        stream.bytes.resize(stream.size, 0);
    }
    return stream;
}

}  // namespace quill::platform
