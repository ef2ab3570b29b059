// The Linux decoder: GdkPixbufLoader, fed in pieces so that a refused size
// stops the decoding at the header.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <exception>
#include <string>

#include "apps/windows/host/background.h"

namespace zarvo::desktophost {

namespace {

// Links EncodePng with its signal handler: the first two fields go in, the others come out. An
// exception must not unwind through the C library's frames, so it travels in `refused`.
struct PixbufLoad {
  bool allow_webp = false;
  const std::function<ImageSize(ImageSize)>* prepared = nullptr;
  std::exception_ptr refused;
  bool sized = false;
  ImageSize target;
};

bool AllowedFormat(GdkPixbufLoader* loader, bool allow_webp) {
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  // The format is null until the loader has recognised the first bytes.
  if (!format) return false;
  gchar* name = gdk_pixbuf_format_get_name(format);
  std::string n = name ? name : "";
  g_free(name);
  return n == "png" || n == "jpeg" || (allow_webp && n == "webp");
}

// Called from inside a loader write or close once the header gives the size, before the pixels are
// decoded.
void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* load = static_cast<PixbufLoad*>(data);
  try {
    if (!AllowedFormat(loader, load->allow_webp)) throw std::runtime_error("BACKGROUND_FORMAT_INVALID");
    ImageSize source{static_cast<uint32_t>(std::max(width, 0)), static_cast<uint32_t>(std::max(height, 0))};
    load->target = (*load->prepared)(source);
    load->sized = true;
  } catch (...) {
    load->refused = std::current_exception();
    // Nothing of a refused picture is decoded at its own size.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

class PixbufCodec final : public ImageCodec {
 public:
  // Feeds the loader, sorts out the failures, then scales the decoded picture to the size
  // `prepared` returned, adds an alpha channel and encodes the result as PNG.
  std::string EncodePng(std::string_view bytes, bool allow_webp,
                        const std::function<ImageSize(ImageSize)>& prepared) override {
    // Declared before the loader, so it outlives the loader that holds its address.
    PixbufLoad load{allow_webp, &prepared, nullptr, false, {}};
    GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(OnSizePrepared), &load);
    GError* error = nullptr;
    constexpr size_t kPiece = 65536;
    bool unknown = false;
    // A refusal ends the feeding after the current piece.
    for (size_t at = 0; at < bytes.size() && !load.refused; at += kPiece) {
      size_t n = std::min(kPiece, bytes.size() - at);
      if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at), n, &error)) {
        // An unknown type is reported as a wrong format, other loader errors as a failed decode.
        unknown = error && error->domain == GDK_PIXBUF_ERROR && error->code == GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
        break;
      }
    }
    GError* close_error = nullptr;
    // Closing can bring an error of its own, for example for cut-off data. After a write error it
    // gets no error slot, so the first message is kept.
    bool closed = gdk_pixbuf_loader_close(loader.get(), error ? nullptr : &close_error);
    if (close_error && close_error->domain == GDK_PIXBUF_ERROR && close_error->code == GDK_PIXBUF_ERROR_UNKNOWN_TYPE)
      unknown = true;
    std::string message = error ? error->message : close_error ? close_error->message : "";
    if (error) g_error_free(error);
    if (close_error) g_error_free(close_error);
    // The refusal goes first: the loader may have failed as well, and the caller needs the
    // exception raised in the handler.
    if (load.refused) std::rethrow_exception(load.refused);
    // Without a size the handler never checked the format, so it is checked here.
    if (unknown || (!load.sized && !AllowedFormat(loader.get(), allow_webp)))
      throw std::runtime_error("BACKGROUND_FORMAT_INVALID");
    if (!message.empty() || !closed || !load.sized) throw ImageCodecError("decode: " + message);
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (!decoded) throw ImageCodecError("decode: no picture");
    GPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(decoded, static_cast<int>(load.target.width),
                                                   static_cast<int>(load.target.height), GDK_INTERP_HYPER));
    if (!scaled) throw ImageCodecError("scale");
    // FALSE means that no colour is made transparent.
    GPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
    if (!rgba) throw ImageCodecError("alpha");
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* save_error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(rgba.get(), &buffer, &size, "png", &save_error, nullptr)) {
      std::string m = save_error ? save_error->message : "";
      if (save_error) g_error_free(save_error);
      throw ImageCodecError("encode: " + m);
    }
    // Copied by length, since PNG data contains NUL bytes.
    std::string png(buffer, size);
    g_free(buffer);
    return png;
  }
};

}  // namespace

std::unique_ptr<ImageCodec> NewSystemImageCodec() { return std::make_unique<PixbufCodec>(); }

}  // namespace zarvo::desktophost
