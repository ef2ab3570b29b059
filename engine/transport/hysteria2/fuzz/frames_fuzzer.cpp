// Hysteria 2 records from a peer. The first byte picks the record: a TCP
// request (after its frame type), a TCP response, a run of UDP datagrams
// (two length bytes before each) through the parser and one reassembly, or
// authentication headers. Records parse or fail, never crash; what parses
// encodes back to what it read (padding aside), and a reassembled packet is
// never larger than the data fed nor past the bound.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/transport/hysteria2/protocol.h"

using namespace zarvo::hysteria2;
namespace h3 = zarvo::h3;

namespace {

void Udp(std::span<const uint8_t> in) {
  Defragger d;
  size_t fed = 0;
  for (size_t at = 0; at + 2 <= in.size();) {
    size_t n = size_t(in[at]) << 8 | in[at + 1];
    at += 2;
    n = std::min(n, in.size() - at);
    auto dgram = in.subspan(at, n);
    at += n;
    auto m = ParseUDPMessage(dgram);
    if (!m) continue;
    // The address length may be written longer than needed; the fields
    // must come back the same.
    auto again = ParseUDPMessage(EncodeUDPMessage(*m));
    if (!again || again->Addr != m->Addr || again->Data != m->Data || again->SessionID != m->SessionID) std::abort();
    fed += m->Data.size();
    auto whole = d.Feed(std::move(*m));
    if (whole && (whole->FragCount > 1 || whole->Data.size() > fed || whole->Data.size() > kMaxUdpPacket)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      size_t used = 0;
      auto r = ParseTCPRequest(in, &used);
      if (r) {
        if (used > in.size() || r->Addr.size() > kMaxAddressLength) std::abort();
        auto again = EncodeTCPRequest(r->Addr, "");
        auto back = ParseTCPRequest(std::span<const uint8_t>(again).subspan(2));
        if (!back || back->Addr != r->Addr) std::abort();
        (void)ValidAddress(r->Addr);
      }
      break;
    }
    case 1: {
      size_t used = 0;
      auto r = ParseTCPResponse(in, &used);
      if (r) {
        if (used > in.size() || r->Message.size() > kMaxMessageLength) std::abort();
        auto back = ParseTCPResponse(EncodeTCPResponse(*r, ""));
        if (!back || back->OK != r->OK || back->Message != r->Message) std::abort();
      }
      break;
    }
    case 2:
      Udp(in);
      break;
    default: {
      // Header values as a peer may send them.
      std::string text(in.begin(), in.end());
      const size_t cut = text.find('\n');
      h3::Request req;
      req.method = "POST";
      req.authority = std::string(kAuthHost);
      req.path = std::string(kAuthPath);
      req.headers = {{std::string(kHeaderAuth), text.substr(0, cut)},
                     {std::string(kHeaderCCRX), cut == std::string::npos ? "" : text.substr(cut + 1)}};
      auto a = ParseAuthRequest(req);
      if (!a || a->Auth != req.headers[0].value) std::abort();
      h3::Response resp{kStatusAuthOK, {{std::string(kHeaderCCRX), req.headers[1].value},
                                        {std::string(kHeaderUDP), req.headers[0].value}}};
      auto r = ParseAuthResponse(resp);
      if (!r) std::abort();
      if (r->RxAuto && r->Rx != 0) std::abort();
      break;
    }
  }
  return 0;
}
