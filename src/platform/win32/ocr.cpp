// Text recognition with Windows.Media.Ocr, reached through WinRT activation. The entry points are looked up in
// combase.dll at run time, so a Windows without them only loses OCR. SoftwareBitmap and IBuffer come from the
// WinRT headers that scripts/win-deps provides; the OCR interfaces and DataWriter, for which no MinGW header
// exists, are declared below from the published Windows metadata, each slot numbered as the vtable has it.

#include "platform/ocr.hpp"

#include "platform/win32/com_hold.hpp"

#include <initguid.h>
#include <windows.h>
#include <roapi.h>
#include <winstring.h>
#include <asyncinfo.h>
#include <windows.storage.streams.h>
#include <windows.graphics.imaging.h>

#include <chrono>
#include <thread>

namespace quill::platform {
namespace {

using win32::ComHold;
namespace Imaging = ABI::Windows::Graphics::Imaging;
namespace Streams = ABI::Windows::Storage::Streams;

// COM interfaces are released, never deleted: they have no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct OcrRect {
    float x;
    float y;
    float width;
    float height;
};

// Windows.Storage.Streams.IDataWriter {64B89265-D341-4922-B38A-DD4AF8808C4E}.
DEFINE_GUID(IID_QuillDataWriter, 0x64b89265, 0xd341, 0x4922, 0xb3, 0x8a, 0xdd, 0x4a, 0xf8, 0x80, 0x8c, 0x4e);
struct IDataWriter : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_UnstoredBufferLength(UINT32* value) = 0;          // 6
    virtual HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32* value) = 0;                // 7
    virtual HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32 value) = 0;                 // 8
    virtual HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32* value) = 0;                      // 9
    virtual HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32 value) = 0;                       // 10
    virtual HRESULT STDMETHODCALLTYPE WriteByte(BYTE value) = 0;                            // 11
    virtual HRESULT STDMETHODCALLTYPE WriteBytes(UINT32 size, BYTE* value) = 0;             // 12
    virtual HRESULT STDMETHODCALLTYPE WriteBuffer(Streams::IBuffer* buffer) = 0;            // 13
    virtual HRESULT STDMETHODCALLTYPE WriteBufferRange(Streams::IBuffer* buffer, UINT32 start, UINT32 count) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE WriteBoolean(boolean value) = 0;                      // 15
    virtual HRESULT STDMETHODCALLTYPE WriteGuid(GUID value) = 0;                            // 16
    virtual HRESULT STDMETHODCALLTYPE WriteInt16(INT16 value) = 0;                          // 17
    virtual HRESULT STDMETHODCALLTYPE WriteInt32(INT32 value) = 0;                          // 18
    virtual HRESULT STDMETHODCALLTYPE WriteInt64(INT64 value) = 0;                          // 19
    virtual HRESULT STDMETHODCALLTYPE WriteUInt16(UINT16 value) = 0;                        // 20
    virtual HRESULT STDMETHODCALLTYPE WriteUInt32(UINT32 value) = 0;                        // 21
    virtual HRESULT STDMETHODCALLTYPE WriteUInt64(UINT64 value) = 0;                        // 22
    virtual HRESULT STDMETHODCALLTYPE WriteSingle(FLOAT value) = 0;                         // 23
    virtual HRESULT STDMETHODCALLTYPE WriteDouble(DOUBLE value) = 0;                        // 24
    virtual HRESULT STDMETHODCALLTYPE WriteDateTime(INT64 value) = 0;                       // 25
    virtual HRESULT STDMETHODCALLTYPE WriteTimeSpan(INT64 value) = 0;                       // 26
    virtual HRESULT STDMETHODCALLTYPE WriteString(HSTRING value, UINT32* count) = 0;        // 27
    virtual HRESULT STDMETHODCALLTYPE MeasureString(HSTRING value, UINT32* count) = 0;      // 28
    virtual HRESULT STDMETHODCALLTYPE StoreAsync(IInspectable** operation) = 0;             // 29
    virtual HRESULT STDMETHODCALLTYPE FlushAsync(IInspectable** operation) = 0;             // 30
    virtual HRESULT STDMETHODCALLTYPE DetachBuffer(Streams::IBuffer** buffer) = 0;          // 31
    virtual HRESULT STDMETHODCALLTYPE DetachStream(IInspectable** stream) = 0;              // 32
};

// Windows.Media.Ocr.IOcrWord {3C2A477A-5CD9-3525-BA2A-23D1E0A68A1D}.
struct IOcrWord : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_BoundingRect(OcrRect* value) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* value) = 0;         // 7
};

// IVectorView<T> of the OCR's lines and words.
template <class T>
struct IOcrVectorView : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T** item) = 0;                           // 6
    virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;                                  // 7
    virtual HRESULT STDMETHODCALLTYPE IndexOf(T* item, UINT32* index, boolean* found) = 0;         // 8
    virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, T** items, UINT32* actual) = 0;  // 9
};

// Windows.Media.Ocr.IOcrLine {0043A16F-E31F-3A24-899C-D444BD088124}.
struct IOcrLine : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Words(IOcrVectorView<IOcrWord>** value) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* value) = 0;                      // 7
};

// Windows.Media.Ocr.IOcrResult {9BD235B2-175B-3D6A-92E2-388C206E2F63}.
struct IOcrResult : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Lines(IOcrVectorView<IOcrLine>** value) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_TextAngle(IInspectable** value) = 0;           // 7
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* value) = 0;                      // 8
};

// IAsyncOperation<OcrResult>; waited on through its IAsyncInfo.
struct IOcrResultOperation : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown* handler) = 0;   // 6
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown** handler) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE GetResults(IOcrResult** results) = 0;   // 8
};

// Windows.Media.Ocr.IOcrEngine {5A14BC41-5B76-3140-B680-8825562683AC}.
struct IOcrEngine : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RecognizeAsync(Imaging::ISoftwareBitmap* bitmap,
                                                     IOcrResultOperation** operation) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_RecognizerLanguage(IInspectable** value) = 0;    // 7
};

// Windows.Media.Ocr.IOcrEngineStatics {5BFFA85A-3384-3540-9940-699120D428A8}.
DEFINE_GUID(IID_QuillOcrEngineStatics, 0x5bffa85a, 0x3384, 0x3540, 0x99, 0x40, 0x69, 0x91, 0x20, 0xd4, 0x28, 0xa8);
struct IOcrEngineStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_MaxImageDimension(UINT32* value) = 0;                       // 6
    virtual HRESULT STDMETHODCALLTYPE get_AvailableRecognizerLanguages(IInspectable** value) = 0;     // 7
    virtual HRESULT STDMETHODCALLTYPE IsLanguageSupported(IInspectable* language, boolean* yes) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE TryCreateFromLanguage(IInspectable* language, IOcrEngine** engine) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE TryCreateFromUserProfileLanguages(IOcrEngine** engine) = 0;     // 10
};

#pragma GCC diagnostic pop

// The WinRT entry points, from combase.dll; all null when it or one of them is missing.
struct WinRt {
    HRESULT(WINAPI* get_activation_factory)(HSTRING, REFIID, void**) = nullptr;
    HRESULT(WINAPI* activate_instance)(HSTRING, IInspectable**) = nullptr;
    HRESULT(WINAPI* create_string_reference)(PCWSTR, UINT32, HSTRING_HEADER*, HSTRING*) = nullptr;
    PCWSTR(WINAPI* string_buffer)(HSTRING, UINT32*) = nullptr;
    HRESULT(WINAPI* delete_string)(HSTRING) = nullptr;
    HRESULT(WINAPI* increment_mta_usage)(CO_MTA_USAGE_COOKIE*) = nullptr;
    bool ready() const {
        return get_activation_factory && activate_instance && create_string_reference && string_buffer &&
               delete_string && increment_mta_usage;
    }
};

template <class F>
void find(HMODULE module, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const WinRt& winrt() {
    static const WinRt calls = [] {
        WinRt c;
        HMODULE combase = LoadLibraryW(L"combase.dll");
        if (combase == nullptr) return c;
        find(combase, "RoGetActivationFactory", c.get_activation_factory);
        find(combase, "RoActivateInstance", c.activate_instance);
        find(combase, "WindowsCreateStringReference", c.create_string_reference);
        find(combase, "WindowsGetStringRawBuffer", c.string_buffer);
        find(combase, "WindowsDeleteString", c.delete_string);
        find(combase, "CoIncrementMTAUsage", c.increment_mta_usage);
        return c;
    }();
    return calls;
}

// A worker that never joined COM: keep the process's multithreaded apartment alive (once) and try again.
template <class Call>
HRESULT with_apartment(const WinRt& rt, Call call) {
    HRESULT hr = call();
    if (hr == CO_E_NOTINITIALIZED) {
        static const HRESULT kept = [&] {
            CO_MTA_USAGE_COOKIE cookie{};
            return rt.increment_mta_usage(&cookie);
        }();
        if (SUCCEEDED(kept)) hr = call();
    }
    return hr;
}

// Runs `use` with the class name as a WinRT string, in the multithreaded apartment.
template <std::size_t N, class Use>
HRESULT by_class_name(const WinRt& rt, const wchar_t (&name)[N], Use use) {
    HSTRING_HEADER header{};
    HSTRING text = nullptr;
    const HRESULT hr = rt.create_string_reference(name, N - 1, &header, &text);
    if (FAILED(hr)) return hr;
    return with_apartment(rt, [&] { return use(text); });
}

template <std::size_t N>
HRESULT factory(const WinRt& rt, const wchar_t (&name)[N], REFIID iid, void** out) {
    return by_class_name(rt, name, [&](HSTRING text) { return rt.get_activation_factory(text, iid, out); });
}

template <std::size_t N>
HRESULT instance(const WinRt& rt, const wchar_t (&name)[N], IInspectable** out) {
    return by_class_name(rt, name, [&](HSTRING text) { return rt.activate_instance(text, out); });
}

class WinOcrLines final : public OcrLines {
public:
    WinOcrLines(const WinRt& rt, ComHold<IOcrResult> result, ComHold<IOcrVectorView<IOcrLine>> lines)
        : rt_(rt), result_(std::move(result)), lines_(std::move(lines)) {}

    std::optional<std::uint32_t> line_count() override {
        UINT32 size = 0;
        if (FAILED(lines_->get_Size(&size))) return std::nullopt;
        return size;
    }
    std::optional<std::uint32_t> word_count(std::uint32_t line) override {
        words_.reset();
        ComHold<IOcrLine> item;
        if (FAILED(lines_->GetAt(line, item.put())) || !item) return std::nullopt;
        if (FAILED(item->get_Words(words_.put())) || !words_) return std::nullopt;
        UINT32 size = 0;
        if (FAILED(words_->get_Size(&size))) return std::nullopt;
        word_line_ = line;
        return size;
    }
    std::optional<OcrWord> word(std::uint32_t line, std::uint32_t index) override {
        if (!words_ || word_line_ != line) {
            if (!word_count(line)) return std::nullopt;
        }
        ComHold<IOcrWord> item;
        if (FAILED(words_->GetAt(index, item.put())) || !item) return std::nullopt;
        OcrWord out;
        HSTRING text = nullptr;
        if (SUCCEEDED(item->get_Text(&text)) && text != nullptr) {
            UINT32 length = 0;
            const wchar_t* raw = rt_.string_buffer(text, &length);
            if (raw != nullptr) out.text.assign(reinterpret_cast<const char16_t*>(raw), length);
            rt_.delete_string(text);
        }
        OcrRect rect{};
        if (SUCCEEDED(item->get_BoundingRect(&rect))) out.box = OcrWordBox{rect.x, rect.y, rect.width, rect.height};
        return out;
    }

private:
    const WinRt& rt_;
    ComHold<IOcrResult> result_;
    ComHold<IOcrVectorView<IOcrLine>> lines_;
    ComHold<IOcrVectorView<IOcrWord>> words_;
    std::uint32_t word_line_ = 0;
};

}  // namespace

std::variant<std::unique_ptr<OcrLines>, OcrFailure> recognize_text(std::span<const std::uint8_t> bgra,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::chrono::milliseconds limit) {
    const WinRt& rt = winrt();
    if (!rt.ready()) return OcrFailure::no_engine;

    // The engine of the user's profile languages.
    ComHold<IOcrEngineStatics> statics;
    if (FAILED(factory(rt, L"Windows.Media.Ocr.OcrEngine", IID_QuillOcrEngineStatics, statics.put_void())) || !statics) {
        return OcrFailure::no_engine;
    }
    ComHold<IOcrEngine> engine;
    if (FAILED(statics->TryCreateFromUserProfileLanguages(engine.put())) || !engine) return OcrFailure::no_engine;

    // The picture's bytes in a buffer, and a bitmap made of it.
    ComHold<IInspectable> made;
    ComHold<IDataWriter> writer;
    ComHold<Streams::IBuffer> buffer;
    if (FAILED(instance(rt, L"Windows.Storage.Streams.DataWriter", made.put())) || !made ||
        FAILED(made->QueryInterface(IID_QuillDataWriter, writer.put_void())) || !writer ||
        FAILED(writer->WriteBytes(static_cast<UINT32>(bgra.size()), const_cast<BYTE*>(bgra.data()))) ||
        FAILED(writer->DetachBuffer(buffer.put())) || !buffer) {
        return OcrFailure::no_buffer;
    }
    ComHold<Imaging::ISoftwareBitmapStatics> bitmaps;
    ComHold<Imaging::ISoftwareBitmap> bitmap;
    if (FAILED(factory(rt, L"Windows.Graphics.Imaging.SoftwareBitmap",
                       IID___x_ABI_CWindows_CGraphics_CImaging_CISoftwareBitmapStatics, bitmaps.put_void())) ||
        !bitmaps ||
        FAILED(bitmaps->CreateCopyFromBuffer(buffer.get(), Imaging::BitmapPixelFormat_Bgra8, static_cast<INT32>(width),
                                             static_cast<INT32>(height), bitmap.put())) ||
        !bitmap) {
        return OcrFailure::no_bitmap;
    }

    // The recognition, waited on for at most `limit` and cancelled past it.
    ComHold<IOcrResultOperation> operation;
    if (FAILED(engine->RecognizeAsync(bitmap.get(), operation.put())) || !operation) return OcrFailure::not_started;
    ComHold<IAsyncInfo> info;
    if (FAILED(operation->QueryInterface(IID_IAsyncInfo, info.put_void())) || !info) return OcrFailure::not_finished;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    AsyncStatus status = AsyncStatus::Started;
    while (SUCCEEDED(info->get_Status(&status)) && status == AsyncStatus::Started) {
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)info->Cancel();  // the operation is given up either way
            (void)info->Close();  // the operation is given up either way
            return OcrFailure::not_finished;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (status != AsyncStatus::Completed) return OcrFailure::not_finished;
    ComHold<IOcrResult> result;
    if (FAILED(operation->GetResults(result.put())) || !result) return OcrFailure::not_finished;
    ComHold<IOcrVectorView<IOcrLine>> lines;
    if (FAILED(result->get_Lines(lines.put())) || !lines) return OcrFailure::no_lines;
    return std::unique_ptr<OcrLines>(std::make_unique<WinOcrLines>(rt, std::move(result), std::move(lines)));
}

}  // namespace quill::platform
