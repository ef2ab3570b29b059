// The server's upload queue under hostile push and read sequences. Each
// input byte is one step: push (a sequence number from the byte, a payload
// naming it) or read. Whatever is read must be the payloads in sequence
// order from 0 with nothing skipped, and a read may only fail with "packet
// queue is too large" when more than the limit waits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/xhttp/xhttp.h"

using namespace zarvo;

namespace {

async::Task<void> Run(const uint8_t* data, size_t size) {
  auto q = std::make_shared<xhttp::UploadQueue>(4);
  std::string got, want;
  uint64_t delivered = 0;
  std::vector<bool> pushed(64, false);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (b & 0x80) {
      const uint64_t seq = b & 0x3f;
      if (seq < delivered || pushed[seq]) continue;
      // A full queue would block the push: leave it out.
      if (q->Waiting() > 4) continue;
      pushed[seq] = true;
      xhttp::UploadQueue::Packet p{seq, std::string(1, static_cast<char>('A' + seq % 26)), nullptr};
      auto r = co_await q->Push(p);
      if (!r) abort();
    } else {
      if (delivered >= pushed.size()) break;
      if (!pushed[delivered] && q->Waiting() <= 4) continue;  // the read would wait
      uint8_t buf[8];
      auto n = co_await q->Read(net::Bytes(buf, sizeof buf));
      if (!n) {
        if (n.error().Text() != "packet queue is too large") abort();
        co_return;
      }
      for (size_t k = 0; k < *n; ++k) {
        if (buf[k] != 'A' + delivered % 26) abort();
        ++delivered;
      }
    }
  }
  q->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, Run(data, size), boost::asio::detached);
  io.run();
  return 0;
}
