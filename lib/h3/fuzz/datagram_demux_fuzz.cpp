// Feeds arbitrary QUIC datagrams to the HTTP datagram demultiplexer of a
// client and of a server with a few streams open (the server letting the
// client open 200): each is delivered to its stream, dropped and counted,
// or a connection error; never anything else.
#include <cstdint>
#include <cstdlib>

#include "lib/h3/datagram.h"
#include "lib/h3/errors.h"
#include "lib/quic/wire.h"

using namespace zarvo::h3;

namespace {
constexpr uint64_t kClientStreams = 200;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (bool server : {false, true}) {
    DatagramDemux dm(server);
    std::vector<std::shared_ptr<DatagramQueue>> qs;
    for (uint64_t id : {0, 4, 8, 400}) {
      qs.push_back(std::make_shared<DatagramQueue>(4));
      dm.Register(id, qs.back());
    }
    dm.Unregister(8);
    // The input is a run of datagrams, each prefixed with its length byte.
    for (size_t off = 0; off < in.size();) {
      const size_t n = std::min<size_t>(in[off], in.size() - off - 1);
      auto d = in.subspan(off + 1, n);
      off += 1 + n;
      const uint64_t before = dm.Dropped();
      auto r = dm.Dispatch(d, server ? kClientStreams : ~uint64_t{0});
      if (!r) {
        const auto code = CodeOf(r.error());
        if (!IsConnectionError(r.error()) || (code != kDatagramError && code != kIdError)) std::abort();
        // A server refuses only streams beyond the client's limit.
        zarvo::quic::Reader rd(d);
        uint64_t quarter = 0;
        if (code == kIdError && server && (!rd.Varint(quarter) || quarter < kClientStreams)) std::abort();
        break;
      }
      if (dm.Dropped() < before) std::abort();
    }
    dm.CloseAll(zarvo::errs::Closed());
  }
  return 0;
}
