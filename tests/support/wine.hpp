#pragma once
// What the Windows tests share under Wine: whether they run there, the rule that a skip fails in CI (a green run
// there must mean that every test ran), and a tone to play and find again for the loopback sound tests.

#include "support/capability.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace quill::test {

inline bool running_under_wine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Turns a skipped test into a failed one. It sits before the result printer, so that the printer reports the
// test as failed.
class SkipFailsInCi : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override {
        if (info.result() != nullptr && info.result()->Skipped()) {
            ADD_FAILURE() << "skipped in CI (" << CI_VARIABLE << " is set): every Windows test must run under Wine";
        }
    }
};

// Under QUILL_CI, every skip of this binary fails.
inline void fail_skips_in_ci() {
    if (!capabilities_required()) return;
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new SkipFailsInCi);
    if (printer != nullptr) listeners.Append(printer);
}

// Writes the binary's result where scripts/wine-run asked for it, so that the run keeps it when Wine kills the
// process on its way out (a Unix path: drive Z: is the Unix root).
inline void leave_exit_code_for_wine_run([[maybe_unused]] int code) {  // read on Windows only
#ifdef _WIN32
    const char* file = std::getenv("QUILL_WINE_EXIT_FILE");
    if (file == nullptr || *file != '/') return;
    if (std::FILE* out = std::fopen((std::string("Z:") + file).c_str(), "w")) {
        std::fprintf(out, "%d", code);
        std::fclose(out);
    }
#endif
}

// The tone the sound tests play: 1 kHz, a whole number of periods in every 100 ms block at 48 kHz.
inline constexpr double TONE_HZ = 1000.0;
inline constexpr std::size_t TONE_RATE = 48'000;
inline constexpr std::size_t TONE_BLOCK = 4'800;

// The share of a block's power that lies at `hz` (Goertzel): near 1 for a pure tone, near 0 for silence or noise;
// and the block's RMS level.
struct ToneMeasure {
    double share = 0;
    double rms = 0;
};
inline ToneMeasure measure_tone(std::span<const float> mono, double hz = TONE_HZ, double rate = TONE_RATE) {
    if (mono.empty()) return {};
    const double w = 2 * std::numbers::pi * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (float x : mono) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double{x} * x;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;  // |X(hz)|^2
    const double n = static_cast<double>(mono.size());
    ToneMeasure m;
    m.rms = std::sqrt(energy / n);
    m.share = energy > 0 ? 2 * power / n / energy : 0;
    return m;
}

// Whether some whole block of the left channel of interleaved stereo samples is clearly the tone.
inline bool holds_tone(std::span<const float> stereo) {
    std::vector<float> left;
    left.reserve(TONE_BLOCK);
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
        left.push_back(stereo[i]);
        if (left.size() == TONE_BLOCK) {
            const ToneMeasure m = measure_tone(left);
            if (m.share > 0.8 && m.rms > 0.05) return true;
            left.clear();
        }
    }
    return false;
}

#ifdef _WIN32
// Plays the tone on the default output device through waveOut (Wine hands it to its sound server) until it goes:
// 16-bit stereo at 48 kHz, half of full scale, in one-second buffers queued for `seconds`.
class TonePlayer {
public:
    explicit TonePlayer(int seconds = 20) {
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = 2;
        format.nSamplesPerSec = TONE_RATE;
        format.wBitsPerSample = 16;
        format.nBlockAlign = 4;
        format.nAvgBytesPerSec = TONE_RATE * 4;
        result_ = waveOutOpen(&device_, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
        if (result_ != MMSYSERR_NOERROR) return;
        samples_.resize(TONE_RATE * 2);
        for (std::size_t i = 0; i < TONE_RATE; ++i) {
            const auto v = static_cast<std::int16_t>(
                16383 * std::sin(2 * std::numbers::pi * TONE_HZ * static_cast<double>(i) / TONE_RATE));
            samples_[2 * i] = samples_[2 * i + 1] = v;
        }
        headers_.resize(static_cast<std::size_t>(seconds));
        for (auto& h : headers_) {
            h.lpData = reinterpret_cast<LPSTR>(samples_.data());
            h.dwBufferLength = static_cast<DWORD>(samples_.size() * sizeof(std::int16_t));
            if ((result_ = waveOutPrepareHeader(device_, &h, sizeof(h))) != MMSYSERR_NOERROR) return;
            if ((result_ = waveOutWrite(device_, &h, sizeof(h))) != MMSYSERR_NOERROR) return;
        }
    }
    ~TonePlayer() {
        if (device_ == nullptr) return;
        waveOutReset(device_);
        for (auto& h : headers_) {
            if (h.dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(device_, &h, sizeof(h));
        }
        waveOutClose(device_);
    }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // MMSYSERR_NOERROR once the tone plays.
    MMRESULT result() const { return result_; }

private:
    HWAVEOUT device_ = nullptr;
    MMRESULT result_ = MMSYSERR_ERROR;
    std::vector<std::int16_t> samples_;
    std::vector<WAVEHDR> headers_;
};
#endif

}  // namespace quill::test
