// The passive handshake observers get every byte a node sends or is sent:
// the input is cut into writes and reads (each piece's first byte gives its
// direction and length), fed to the plain observer of both node kinds and to
// a TLS wire, then the stream ends and the dial fails. Nothing may crash or
// read past what it collects, and the hello fields stay within their
// display limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core-adapter/diagnosis/tls_wire.h"
#include "core-adapter/diagnosis/wire.h"
#include "engine/common/text/unicode.h"

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [r, size] = zarvo::text::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(size));
    ++n;
  }
  return n;
}

void checkHello(std::span<const uint8_t> body) {
  using namespace zarvo::coreadapter::diagnosis;
  if (auto c = diagnosticClientHello(body)) {
    if (codePoints(c->sni) > 193 || c->alpn.size() > 9) std::abort();
    for (const auto& p : c->alpn)
      if (codePoints(p) > 193) std::abort();
  }
  if (auto s = diagnosticServerHello(body))
    if (codePoints(s->alpn) > 193) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::coreadapter::diagnosis;
  const Clock now = [] { return std::chrono::system_clock::time_point{}; };
  const protocolEmitter emit = [](const DiagnosisStep& s) {
    if (s.events.size() != 1) std::abort();
  };
  plainHandshakeWire http(emit, now, true), socks(emit, now, false);
  diagnosisTLSWire tls(emit, now, "127.0.0.1:443", true);
  diagnosticTLSRecords client, server;
  const helloCallback hello = [](std::span<const uint8_t> body) { checkHello(body); };
  const alertCallback alert = [](std::span<const uint8_t> a) {
    if (a.size() > 2) std::abort();
  };

  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    const bool sent = in[0] & 1;
    const size_t n = std::min<size_t>((in[0] >> 1) + 1, in.size() - 1);
    const auto piece = in.subspan(1, n);
    in = in.subspan(1 + n);
    http.inspect(sent, piece);
    socks.inspect(sent, piece);
    tls.inspect(sent, piece);
    if (sent)
      client.read(piece, 1, hello, nullptr);
    else
      server.read(piece, 2, hello, &alert);
    if (client.hello.bytes.size() > 32768 || server.hello.bytes.size() > 32768) std::abort();
  }
  checkHello(std::span(data, size));
  tls.readClosed(zarvo::errs::EOF_());
  const zarvo::Error failed("tls: handshake failure");
  http.finish(&failed);
  socks.finish(nullptr);
  tls.finish(&failed);
  return 0;
}
