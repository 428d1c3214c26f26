#include "platform/loopback_audio.hpp"

#include "platform/win32/com_hold.hpp"

#include <audioclient.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <cstring>

namespace quill::platform {

namespace {

using win32::ComHold;

constexpr REFERENCE_TIME BUFFER_DURATION = 200'000;  // 20 ms in 100 ns units
constexpr DWORD STREAM_FLAGS =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

base::Error step_error(const char* step, HRESULT hr) {
    return base::Error(std::string(step) + ": " + win32::hresult_text(hr));
}

WAVEFORMATEXTENSIBLE capture_format() {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nAvgBytesPerSec = 384000;
    f.Format.nBlockAlign = 8;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

class WasapiLoopback final : public LoopbackCapture {
public:
    ComHold<IAudioClient> client;
    ComHold<IAudioCaptureClient> capture;

    ~WasapiLoopback() override {
        if (client) client->Stop();
    }

    base::Result<LoopbackPacket> read_packet(float* samples, std::size_t max_frames) override {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 device_position = 0;
        UINT64 counter_position = 0;
        HRESULT hr = capture->GetBuffer(&data, &frames, &flags, &device_position, &counter_position);
        if (FAILED(hr)) return step_error("GetBuffer", hr);
        if (hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0) {
            capture->ReleaseBuffer(0);
            return LoopbackPacket{};
        }
        if (frames > max_frames) {
            capture->ReleaseBuffer(frames);
            return base::Error("a packet of " + std::to_string(frames) + " frames does not fit the read buffer");
        }
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        if (!silent) std::memcpy(samples, data, static_cast<std::size_t>(frames) * 8);
        hr = capture->ReleaseBuffer(frames);
        if (FAILED(hr)) return step_error("ReleaseBuffer", hr);
        return LoopbackPacket{frames, silent};
    }
};

}  // namespace

base::Result<std::unique_ptr<LoopbackCapture>> open_loopback_capture() {
    ComHold<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  enumerator.put_void());
    if (FAILED(hr)) return step_error("the device list", hr);
    ComHold<IMMDevice> device;
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
    if (FAILED(hr)) return step_error("the default output device", hr);
    auto loopback = std::make_unique<WasapiLoopback>();
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, loopback->client.put_void());
    if (FAILED(hr)) return step_error("the audio client", hr);
    WAVEFORMATEXTENSIBLE format = capture_format();
    hr = loopback->client->Initialize(AUDCLNT_SHAREMODE_SHARED, STREAM_FLAGS, BUFFER_DURATION, 0,
                                      reinterpret_cast<WAVEFORMATEX*>(&format), nullptr);
    if (FAILED(hr)) return step_error("Initialize", hr);
    hr = loopback->client->GetService(__uuidof(IAudioCaptureClient), loopback->capture.put_void());
    if (FAILED(hr)) return step_error("the capture client", hr);
    hr = loopback->client->Start();
    if (FAILED(hr)) return step_error("Start", hr);
    return std::unique_ptr<LoopbackCapture>(std::move(loopback));
}

std::shared_ptr<void> enter_sound_thread() {
    // A thread already in another apartment goes on in it; only a successful entry is left again.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return nullptr;
    return std::shared_ptr<void>(nullptr, [](void*) { CoUninitialize(); });
}

}  // namespace quill::platform
