// Desktop duplication on the screen's adapter: a Direct3D 11 device, the output's duplication, and a staging
// texture the CPU reads each new desktop image from.

#include "platform/duplication.hpp"

#include "platform/win32/com_hold.hpp"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <chrono>

namespace quill::platform {
namespace {

using win32::ComHold;
using win32::hresult_text;

base::Error failed(const char* what, HRESULT hr) { return base::Error(std::string(what) + ": " + hresult_text(hr)); }

class WinDesktopDuplication final : public DesktopDuplication {
public:
    WinDesktopDuplication(const DuplicationTarget& target, ComHold<ID3D11Device> device,
                          ComHold<ID3D11DeviceContext> context, ComHold<IDXGIOutputDuplication> duplication)
        : DesktopDuplication(target),
          device_(std::move(device)),
          context_(std::move(context)),
          duplication_(std::move(duplication)) {}

    AcquireOutcome acquire(std::uint32_t timeout_ms, std::vector<std::uint8_t>& frame) override {
        AcquireOutcome out;
        DXGI_OUTDUPL_FRAME_INFO info{};
        ComHold<IDXGIResource> resource;
        const HRESULT acquired = duplication_->AcquireNextFrame(timeout_ms, &info, resource.put());
        if (acquired == DXGI_ERROR_WAIT_TIMEOUT) {
            out.kind = AcquireKind::NoNewFrame;
            return out;
        }
        if (FAILED(acquired)) {
            out.kind = AcquireKind::Failed;
            out.error = "desktop duplication: " + hresult_text(acquired);
            return out;
        }
        if (info.LastMouseUpdateTime.QuadPart == 0) {
            out.kind = AcquireKind::PointerNotUpdated;
        } else {
            out.kind = info.PointerPosition.Visible ? AcquireKind::PointerShown : AcquireKind::PointerHidden;
        }
        // DXGI reports the pointer relative to the output's own top-left corner, in its pixels.
        out.pointer_x = info.PointerPosition.Position.x;
        out.pointer_y = info.PointerPosition.Position.y;
        out.accumulated_frames = info.AccumulatedFrames;

        std::string copy_error;
        if (info.AccumulatedFrames != 0 && resource) {
            copy_error = copy_image(resource.get(), frame, out);
        }
        resource.reset();
        const HRESULT released = duplication_->ReleaseFrame();
        if (FAILED(released)) {
            out.kind = AcquireKind::Failed;
            out.new_image = false;
            out.error = "release frame: " + hresult_text(released);
        } else if (!copy_error.empty()) {
            out.kind = AcquireKind::Failed;
            out.new_image = false;
            out.error = copy_error;
        }
        return out;
    }

private:
    // Steps from the frame texture to the caller's buffer; an error text, or empty.
    std::string copy_image(IDXGIResource* resource, std::vector<std::uint8_t>& frame, AcquireOutcome& out) {
        const auto started = std::chrono::steady_clock::now();
        ComHold<ID3D11Texture2D> texture;
        HRESULT hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), texture.put_void());
        if (SUCCEEDED(hr) && !texture) hr = E_POINTER;
        if (FAILED(hr)) return "desktop duplication: " + hresult_text(hr);
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        if (!staging_ || staging_width_ != desc.Width || staging_height_ != desc.Height) {
            D3D11_TEXTURE2D_DESC staging_desc = desc;
            staging_desc.Usage = D3D11_USAGE_STAGING;
            staging_desc.BindFlags = 0;
            staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            staging_desc.MiscFlags = 0;
            staging_desc.SampleDesc.Count = 1;
            staging_desc.SampleDesc.Quality = 0;
            ComHold<ID3D11Texture2D> made;
            hr = device_->CreateTexture2D(&staging_desc, nullptr, made.put());
            if (FAILED(hr)) return "desktop duplication: " + hresult_text(hr);
            if (!made) return "staging texture missing";
            staging_ = std::move(made);
            staging_width_ = desc.Width;
            staging_height_ = desc.Height;
        }
        context_->CopyResource(staging_.get(), texture.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        hr = context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped);
        if (FAILED(hr)) return "desktop duplication: " + hresult_text(hr);
        copy_pitched_rows(static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch, desc.Width, desc.Height,
                          frame);
        context_->Unmap(staging_.get(), 0);
        out.format = static_cast<std::uint32_t>(desc.Format);
        out.new_image = true;
        copy_time_ = std::chrono::steady_clock::now() - started;
        return {};
    }

    ComHold<ID3D11Device> device_;
    ComHold<ID3D11DeviceContext> context_;
    ComHold<IDXGIOutputDuplication> duplication_;
    ComHold<ID3D11Texture2D> staging_;
};

}  // namespace

base::Result<std::unique_ptr<DesktopDuplication>> open_desktop_duplication(const DuplicationTarget& target) {
    ComHold<IDXGIFactory1> factory;
    HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), factory.put_void());
    if (SUCCEEDED(hr) && !factory) hr = E_POINTER;
    if (FAILED(hr)) return failed("DXGI factory", hr);
    ComHold<IDXGIAdapter1> adapter1;
    hr = factory->EnumAdapters1(target.adapter, adapter1.put());
    if (SUCCEEDED(hr) && !adapter1) hr = E_POINTER;
    if (FAILED(hr)) return failed("DXGI adapter", hr);
    ComHold<IDXGIOutput> output;
    hr = adapter1->EnumOutputs(target.output, output.put());
    if (SUCCEEDED(hr) && !output) hr = E_POINTER;
    if (FAILED(hr)) return failed("DXGI output", hr);
    ComHold<IDXGIAdapter> adapter;
    hr = adapter1->QueryInterface(__uuidof(IDXGIAdapter), adapter.put_void());
    if (SUCCEEDED(hr) && !adapter) hr = E_POINTER;
    if (FAILED(hr)) return failed("DXGI adapter", hr);

    ComHold<ID3D11Device> device;
    ComHold<ID3D11DeviceContext> context;
    hr = D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                           0, D3D11_SDK_VERSION, device.put(), nullptr, context.put());
    if (FAILED(hr)) return failed("D3D11 device", hr);
    if (!device) return base::Error("D3D11 device missing");
    if (!context) return base::Error("D3D11 context missing");

    ComHold<IDXGIOutput1> output1;
    hr = output->QueryInterface(__uuidof(IDXGIOutput1), output1.put_void());
    if (SUCCEEDED(hr) && !output1) hr = E_POINTER;
    if (FAILED(hr)) return failed("DXGI output", hr);
    ComHold<IDXGIOutputDuplication> duplication;
    hr = output1->DuplicateOutput(device.get(), duplication.put());
    if (SUCCEEDED(hr) && !duplication) hr = E_POINTER;
    if (FAILED(hr)) return failed("DuplicateOutput", hr);
    return std::unique_ptr<DesktopDuplication>(std::make_unique<WinDesktopDuplication>(
        target, std::move(device), std::move(context), std::move(duplication)));
}

}  // namespace quill::platform
