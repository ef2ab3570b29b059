// The XHTTP server's request parsing on hostile input: ParseRange, the
// session-table settings, meta and padding extraction with IsPaddingValid,
// and the packet-up payload assembly from header and cookie chunks. Input:
// NUL-separated fields (range text, session table, path, raw query, Cookie
// header, Referer header, chunk header value). Nothing may crash, and a
// chunk round trip must give the payload back.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/transport/xhttp/config.h"

using namespace zarvo;

namespace {

class FuzzRequest final : public http::ServerRequest {
 public:
  async::Context Context() const override { return async::Context::Background(); }
  async::Task<Result<size_t>> ReadBody(net::Bytes) override { co_return Fail(errs::EOF_()); }
};

std::vector<std::string> Fields(const uint8_t* data, size_t size, size_t n) {
  std::vector<std::string> out(n);
  size_t f = 0;
  for (size_t i = 0; i < size && f < n; ++i) {
    if (data[i] == 0) {
      ++f;
      continue;
    }
    out[f].push_back(static_cast<char>(data[i]));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = Fields(data, size, 7);
  (void)xhttp::ParseRange(f[0], "100-1000");
  xhttp::Config cfg;
  cfg.SessionTable = f[1];
  cfg.SessionLength = f[0];
  if (auto g = cfg.GetGenerateSessionID(); g && f[0].size() < 4) (void)(*g)();

  for (std::string placement : {"path", "query", "cookie", "header"}) {
    cfg.SessionPlacement = placement;
    cfg.SeqPlacement = placement == "path" ? "query" : "path";
    cfg.XPaddingObfsMode = placement == "cookie";
    cfg.XPaddingKey = "x_padding";
    cfg.XPaddingHeader = "Referer";
    FuzzRequest req;
    req.Path = f[2];
    req.RawQuery = f[3];
    req.Headers = {{"Cookie", f[4]}, {"Referer", f[5]}, {"X-Data-0", f[6]}};
    (void)xhttp::ExtractMetaFromRequest(cfg, req, cfg.NormalizedPath());
    std::string pad = xhttp::ExtractXPaddingFromRequest(cfg, req, cfg.XPaddingObfsMode);
    (void)xhttp::IsPaddingValid(cfg, pad, 0, 0, "tokenish");
    (void)xhttp::IsPaddingValid(cfg, pad, 1, 100, "");
    (void)xhttp::DecodeHeaderChunks(req.Headers, "x-data");
    (void)xhttp::DecodeCookieChunks(req.Headers, "x");
  }

  // Payload chunks come back whole.
  xhttp::Config up;
  up.UplinkDataPlacement = "header";
  up.UplinkDataKey = "x_data";
  up.UplinkChunkSize = "64-80";
  xhttp::Request r;
  std::string payload(reinterpret_cast<const char*>(data), size);
  if (!xhttp::FillPacketRequest(up, r, "s", "0", payload)) abort();
  auto back = xhttp::DecodeHeaderChunks(r.header, "x_data");
  if (!back || *back != payload) abort();
  return 0;
}
