#pragma once
// The two steps of driving an OpenH264 encoder that the program's encoder and the simulated hardware encoder share:
// an I420 picture handed in, and the encoded layers gathered out. Header-only and included only by those two
// sources, so base itself takes no OpenH264 dependency; it reads only fields that every OpenH264 header this
// program builds against has (the Linux build uses the system's, the Windows build a newer one with more fields).

#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quill::base {

// A source picture over one I420 buffer of planes `width`, `width / 2` and `width / 2` long; every other field zero.
inline SSourcePicture i420_source_picture(const std::uint8_t* i420, std::uint32_t width, std::uint32_t height,
                                          long long timestamp) {
    SSourcePicture picture;
    std::memset(&picture, 0, sizeof(picture));
    picture.iPicWidth = static_cast<int>(width);
    picture.iPicHeight = static_cast<int>(height);
    picture.iColorFormat = videoFormatI420;
    picture.iStride[0] = static_cast<int>(width);
    picture.iStride[1] = picture.iStride[2] = static_cast<int>(width / 2);
    picture.pData[0] = const_cast<std::uint8_t*>(i420);  // the library reads the planes only
    picture.pData[1] = picture.pData[0] + std::size_t{width} * height;
    picture.pData[2] = picture.pData[1] + std::size_t{width / 2} * (height / 2);
    picture.uiTimeStamp = timestamp;
    return picture;
}

// Every layer's NAL units in order, as the encoder wrote them (Annex-B).
inline std::vector<std::uint8_t> encoded_layers(const SFrameBSInfo& info) {
    std::vector<std::uint8_t> out;
    for (int index = 0; index < info.iLayerNum; ++index) {
        const SLayerBSInfo& layer = info.sLayerInfo[index];
        std::size_t size = 0;
        for (int unit = 0; unit < layer.iNalCount; ++unit) {
            size += static_cast<std::size_t>(layer.pNalLengthInByte[unit]);
        }
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
}

}  // namespace quill::base
