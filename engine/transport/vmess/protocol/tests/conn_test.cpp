// The body connection's read and write paths over loopback TCP: many
// chunks in one flight read with buffers smaller and larger than a chunk,
// the end chunk ending the stream for good, and datagrams as whole chunks.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/common/net/tcp.h"
#include "engine/transport/vmess/protocol/conn.h"
#include "engine/transport/vmess/protocol/tests/support.h"
#include "tests/support/coro.h"

namespace zarvo::vmessproto {
namespace {

using ::zarvo::testing::Await;
using ::zarvo::testing::TestRuntime;
using namespace testutil;

BodyParams ConnTestParams(uint8_t option) {
  BodyParams p{Security::kAes128Gcm, option, {}, {}};
  for (uint8_t i = 0; i < 16; ++i) {
    p.key[i] = i;
    p.iv[i] = static_cast<uint8_t>(0x40 + i);
  }
  return p;
}

// Sends payload as chunks in one flight, the end chunk and then bytes that
// are no chunk; reads it back through a body connection with reads of
// read_size bytes. Gives what was read, then "|EOF" for each of two reads
// that end the stream.
Task<std::string> RoundTrip(uint8_t option, std::string payload, size_t read_size) {
  auto l = net::TcpListener::Listen(TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!l) co_return "listen: " + l.error().Text();
  auto tcp = co_await net::DialTcp((*l)->Addr());
  auto in = co_await (*l)->Accept();
  if (!tcp || !in) co_return "no connection";
  std::vector<uint8_t> wire;
  BodyWriter bw(ConnTestParams(option));
  bw.Write(AsSpan(payload), wire);
  bw.WriteEnd(wire);
  // A byte past the end chunk: never read as a chunk.
  wire.push_back(0x78);
  auto w = co_await (*tcp)->Write(wire);
  if (!w) co_return "write: " + w.error().Text();
  auto e = co_await (*tcp)->CloseWrite();
  if (!e) co_return "close write: " + e.error().Text();
  ConnSetup rs;
  rs.read = rs.write = ConnTestParams(option);
  auto reader = std::make_shared<BodyConn>(*in, std::move(rs));
  std::string got;
  std::vector<uint8_t> buf(read_size);
  int eofs = 0;
  while (eofs < 2) {
    auto n = co_await reader->Read(buf);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) co_return got + "<error: " + n.error().Text();
      got += "|EOF";
      ++eofs;
      continue;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*tcp)->Close();
  reader->Close();
  co_return got;
}

TEST(BodyConn, ManyChunksInOneFlightReadWithAnyBufferSize) {
  std::string payload;
  for (int i = 0; payload.size() < 150000; ++i) payload += std::to_string(i) + ",";
  for (uint8_t option : {uint8_t(kOptionChunkStream | kOptionChunkMasking),
                         uint8_t(kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding),
                         uint8_t(kOptionChunkStream | kOptionAuthenticatedLength)})
    for (size_t read_size :
         {size_t(1), size_t(1000), kMaxChunkPayload, kMaxChunkPayload + 1, size_t(100000)}) {
      SCOPED_TRACE(::testing::Message() << "option " << int(option) << " read " << read_size);
      EXPECT_EQ(Await(RoundTrip(option, payload, read_size)), payload + "|EOF|EOF");
    }
}

// A datagram one byte larger than a chunk carries is refused and nothing of
// it is sent; the largest that fits arrives whole.
Task<std::string> Datagrams(uint8_t option) {
  auto l = net::TcpListener::Listen(TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!l) co_return "listen: " + l.error().Text();
  auto tcp = co_await net::DialTcp((*l)->Addr());
  auto in = co_await (*l)->Accept();
  if (!tcp || !in) co_return "no connection";
  auto side = [option](net::ConnPtr c) {
    ConnSetup s;
    s.read = s.write = ConnTestParams(option);
    s.read.packet = s.write.packet = s.packet = true;
    return std::make_shared<BodyConn>(std::move(c), std::move(s));
  };
  auto writer = side(*tcp);
  auto reader = side(*in);
  BodyParams p = ConnTestParams(option);
  p.packet = true;
  const size_t most = BodyWriter(p).MaxPacket();
  const std::vector<uint8_t> over(most + 1, 'o'), fits(most, 'f');
  std::string out;
  auto w1 = co_await writer->Write(over);
  out += w1 ? "sent " + std::to_string(*w1) : "refused";
  auto w2 = co_await writer->Write(fits);
  if (!w2) co_return out + ", then " + w2.error().Text();
  std::vector<uint8_t> buf(most + 100);
  auto n = co_await reader->Read(buf);
  if (!n) co_return out + ", read: " + n.error().Text();
  const bool whole =
      *n == most && std::all_of(buf.begin(), buf.begin() + *n, [](uint8_t b) { return b == 'f'; });
  out += whole ? ", then the largest whole" : ", then " + std::to_string(*n) + " other bytes";
  writer->Close();
  reader->Close();
  co_return out;
}

TEST(BodyConn, ADatagramLargerThanAChunkIsRefusedNotCut) {
  for (uint8_t option : {uint8_t(kOptionChunkStream | kOptionChunkMasking),
                         uint8_t(kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding),
                         uint8_t(kOptionChunkStream | kOptionAuthenticatedLength)}) {
    SCOPED_TRACE(::testing::Message() << "option " << int(option));
    EXPECT_EQ(Await(Datagrams(option)), "refused, then the largest whole");
  }
}

}  // namespace
}  // namespace zarvo::vmessproto
