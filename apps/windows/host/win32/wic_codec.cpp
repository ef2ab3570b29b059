// The Windows decoder: the Windows Imaging Component. The container format
// decides PNG, JPEG or WebP; the frame's size is checked before a pixel is
// decoded; scaling is Fant; the result a 32-bit BGRA PNG at 96 dpi.
#include <wincodec.h>
#include <windows.h>

#include <string>

#include "apps/windows/host/background.h"

namespace zarvo::desktophost {

namespace {

template <typename T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw ImageCodecError(std::string(what) + " failed");
}

class WicCodec final : public ImageCodec {
 public:
  std::string EncodePng(std::string_view bytes, bool allow_webp,
                        const std::function<ImageSize(ImageSize)>& prepared) override {
    Com<IWICImagingFactory> factory;
    Check(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory)),
          "imaging factory");
    Com<IWICStream> in;
    Check(factory->CreateStream(&in), "stream");
    if (FAILED(in->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                        static_cast<DWORD>(bytes.size()))))
      throw std::runtime_error("BACKGROUND_READ_FAILED");
    Com<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoderFromStream(in.p, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)))
      throw std::runtime_error("BACKGROUND_FORMAT_INVALID");
    GUID format{};
    Check(decoder->GetContainerFormat(&format), "container format");
    bool ok = format == GUID_ContainerFormatPng || format == GUID_ContainerFormatJpeg ||
              (allow_webp && format == GUID_ContainerFormatWebp);
    if (!ok) throw std::runtime_error("BACKGROUND_FORMAT_INVALID");
    Com<IWICBitmapFrameDecode> frame;
    Check(decoder->GetFrame(0, &frame), "frame");
    UINT w = 0, h = 0;
    Check(frame->GetSize(&w, &h), "size");
    ImageSize target = prepared({w, h});
    IWICBitmapSource* source = frame.p;
    Com<IWICBitmapScaler> scaler;
    if (target.width != w || target.height != h) {
      Check(factory->CreateBitmapScaler(&scaler), "scaler");
      Check(scaler->Initialize(frame.p, target.width, target.height, WICBitmapInterpolationModeFant), "scale");
      source = scaler.p;
    }
    Com<IWICFormatConverter> converter;
    Check(factory->CreateFormatConverter(&converter), "converter");
    Check(converter->Initialize(source, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                WICBitmapPaletteTypeCustom),
          "convert");
    Com<IStream> out;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &out), "output stream");
    Com<IWICBitmapEncoder> encoder;
    Check(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder), "encoder");
    Check(encoder->Initialize(out.p, WICBitmapEncoderNoCache), "encoder init");
    Com<IWICBitmapFrameEncode> target_frame;
    Com<IPropertyBag2> options;
    Check(encoder->CreateNewFrame(&target_frame, &options), "new frame");
    Check(target_frame->Initialize(options.p), "frame init");
    Check(target_frame->SetSize(target.width, target.height), "frame size");
    Check(target_frame->SetResolution(96.0, 96.0), "resolution");
    WICPixelFormatGUID pixel = GUID_WICPixelFormat32bppBGRA;
    Check(target_frame->SetPixelFormat(&pixel), "pixel format");
    Check(target_frame->WriteSource(converter.p, nullptr), "write");
    Check(target_frame->Commit(), "commit frame");
    Check(encoder->Commit(), "commit");
    STATSTG stat{};
    Check(out->Stat(&stat, STATFLAG_NONAME), "stat");
    std::string png(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    LARGE_INTEGER zero{};
    Check(out->Seek(zero, STREAM_SEEK_SET, nullptr), "seek");
    ULONG read = 0;
    Check(out->Read(png.data(), static_cast<ULONG>(png.size()), &read), "read");
    png.resize(read);
    return png;
  }
};

}  // namespace

std::unique_ptr<ImageCodec> NewSystemImageCodec() { return std::make_unique<WicCodec>(); }

}  // namespace zarvo::desktophost
