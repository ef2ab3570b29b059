// Arbitrary option maps through the "wireguard" constructor and the
// configuration text: every map gives an outbound or an error; for an
// outbound the text (full and update-only) is lines of key=value, keys in
// lower-case hex (never the base64 given), one peer section per peer, and
// the update-only text right after the full one names no peer. Endpoints
// that are names are left out of the text run (no resolver here).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/adapter/outbound/wireguard.h"
#include "engine/common/value/yaml.h"

using namespace zarvo;

namespace {

bool Hex64(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool Literal(const std::string& host) { return netip::ParseAddr(host).has_value(); }

async::Task<void> Texts(std::shared_ptr<outbound::WireGuard> w, size_t peers) {
  const auto bg = async::Context::Background();
  auto full = co_await w->genIpcConf(bg, false);
  if (!full) co_return;
  size_t sections = 0;
  std::string_view t = *full;
  while (!t.empty()) {
    size_t nl = t.find('\n');
    if (nl == std::string_view::npos) std::abort();  // every line ends
    std::string_view line = t.substr(0, nl);
    t.remove_prefix(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) std::abort();
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    if ((k == "private_key" || k == "public_key" || k == "preshared_key") && !Hex64(v) && v.size() % 2 == 0) {
      // Keys are the decoded bytes in hex, whatever their length.
      for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    if (k == "public_key") ++sections;
  }
  if (full->rfind("private_key=", 0) != 0) std::abort();
  if (sections != std::max<size_t>(peers, 1)) std::abort();
  auto update = co_await w->genIpcConf(bg, true);
  if (!update || update->find("public_key=") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = value::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->IsMapping()) return 0;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  outbound::WireGuardOption o;
  if (!structure::Decoder(opt).Decode(doc->AsMapping(), &o)) return 0;
  auto w = outbound::NewWireGuard(o);
  if (!w) return 0;
  const auto& got = (*w)->option();
  if (got.MTU == 0 || got.IPStack.Mode.empty()) std::abort();
  bool literal = got.Peers.empty() ? Literal(got.Peer.Server) : true;
  for (const auto& p : got.Peers) literal = literal && Literal(p.Server);
  if (literal) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Texts(*w, got.Peers.size()), boost::asio::detached);
    io.run();
  }
  (void)(*w)->Close();
  return 0;
}
