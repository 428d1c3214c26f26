// JPEG through the Windows Imaging Component: the picture copied to 24-bit BGR, a JPEG encoder on a memory stream
// with the quality in its options bag, the stream read back.

#include "platform/jpeg.hpp"

#include "platform/win32/com_hold.hpp"

#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

namespace quill::platform {
namespace {

using win32::ComHold;

base::Error wic_failed(HRESULT hr) { return base::Error(win32::hresult_text(hr)); }

}  // namespace

base::Result<JpegStream> encode_jpeg_stream(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                            std::uint32_t height, std::uint8_t quality, std::size_t longest) {
    // 24-bit BGR rows without padding, alpha dropped.
    const std::size_t stride = std::size_t{3} * width;
    std::vector<std::uint8_t> bgr(stride * height);
    for (std::size_t i = 0, o = 0; o < bgr.size() && i + 4 <= bgra.size(); i += 4, o += 3) {
        bgr[o] = bgra[i];
        bgr[o + 1] = bgra[i + 1];
        bgr[o + 2] = bgra[i + 2];
    }

    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // the thread stays in the apartment
    ComHold<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.put_void());
    if (FAILED(hr)) return wic_failed(hr);
    ComHold<IStream> stream;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
    if (FAILED(hr)) return wic_failed(hr);
    ComHold<IWICBitmapEncoder> encoder;
    hr = factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put());
    if (FAILED(hr)) return wic_failed(hr);
    hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
    if (FAILED(hr)) return wic_failed(hr);
    ComHold<IWICBitmapFrameEncode> frame;
    ComHold<IPropertyBag2> options;
    hr = encoder->CreateNewFrame(frame.put(), options.put());
    if (FAILED(hr)) return wic_failed(hr);
    if (!frame || !options) return base::Error(std::string(JPEG_NOT_ENCODED));

    PROPBAG2 name{};
    name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = static_cast<float>(quality) / 100.0f;
    (void)options->Write(1, &name, &value);  // an encoder without the option keeps its own quality

    hr = frame->Initialize(options.get());
    if (FAILED(hr)) return wic_failed(hr);
    hr = frame->SetSize(width, height);
    if (FAILED(hr)) return wic_failed(hr);
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    hr = frame->SetPixelFormat(&format);
    if (FAILED(hr)) return wic_failed(hr);
    if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) return base::Error(std::string(JPEG_NOT_ENCODED));
    hr = frame->WritePixels(height, static_cast<UINT>(stride), static_cast<UINT>(bgr.size()), bgr.data());
    if (FAILED(hr)) return wic_failed(hr);
    hr = frame->Commit();
    if (FAILED(hr)) return wic_failed(hr);
    hr = encoder->Commit();
    if (FAILED(hr)) return wic_failed(hr);

    LARGE_INTEGER start{};
    hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return wic_failed(hr);
    STATSTG stat{};
    hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return wic_failed(hr);
    JpegStream out;
    out.size = stat.cbSize.QuadPart;
    if (out.size > longest) return out;
    out.bytes.resize(static_cast<std::size_t>(out.size));
    ULONG read = 0;
    hr = stream->Read(out.bytes.data(), static_cast<ULONG>(out.bytes.size()), &read);
    if (FAILED(hr)) return wic_failed(hr);
    out.bytes.resize(read);
    return out;
}

}  // namespace quill::platform
