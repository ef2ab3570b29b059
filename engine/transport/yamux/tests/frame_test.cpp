#include <gtest/gtest.h>

#include "engine/transport/yamux/frame.h"

namespace zarvo::yamux {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(YamuxFrame, HeaderLayoutIsBigEndian) {
  auto b = EncodeHeader(Header{0, typeWindowUpdate, flagSYN | flagFIN, 0x01020304, 0x0a0b0c0d});
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0, 1, 0, 5, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
  auto d = EncodeFrame(Header{0, typeData, 0, 7, 999}, Bytes{'h', 'i'});
  // A data frame's length is its payload's, whatever the header said.
  EXPECT_EQ(d, (Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2, 'h', 'i'}));
}

// What the decoder makes of bytes as a peer may send them.
TEST(YamuxFrame, DecoderTable) {
  struct Case {
    const char* what;
    Bytes in;
    int frames;        // whole frames expected before the end or the error
    const Error* err;  // nothing: no error
  };
  auto hdr = [](uint8_t ver, uint8_t type, uint16_t flags, uint32_t sid, uint32_t len) {
    auto h = EncodeHeader(Header{ver, type, flags, sid, len});
    return Bytes(h.begin(), h.end());
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<Case> cases = {
      {"ping and go-away carry no payload",
       cat({hdr(0, typePing, flagSYN, 0, 77), hdr(0, typeGoAway, 0, 0, 0)}), 2, nullptr},
      {"window update length is no payload",
       cat({hdr(0, typeWindowUpdate, 0, 1, 1 << 30), hdr(0, typePing, 0, 0, 0)}), 2, nullptr},
      {"data frame waits for its payload", cat({hdr(0, typeData, 0, 1, 5), Bytes{1, 2, 3}}), 0, nullptr},
      {"empty data frame", hdr(0, typeData, flagFIN, 3, 0), 1, nullptr},
      {"half a header", Bytes{0, 0, 0}, 0, nullptr},
      {"version 1", hdr(1, typeData, 0, 1, 0), 0, &ErrInvalidVersion()},
      {"type 4", hdr(0, 4, 0, 1, 0), 0, &ErrInvalidMsgType()},
      {"data beyond any window fails before its payload", hdr(0, typeData, 0, 1, initialStreamWindow + 1), 0,
       &ErrRecvWindowExceeded()},
      {"good frame then garbage", cat({hdr(0, typePing, 0, 0, 1), hdr(9, 0, 0, 0, 0)}), 1,
       &ErrInvalidVersion()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameDecoder d(initialStreamWindow);
    // Fed one byte at a time: frames never depend on how reads were cut.
    int frames = 0;
    std::optional<Error> err;
    for (uint8_t b : c.in) {
      d.Feed({&b, 1});
      for (;;) {
        auto f = d.Next();
        if (!f) {
          err = f.error();
          break;
        }
        if (!*f) break;
        ++frames;
      }
      if (err) break;
    }
    EXPECT_EQ(frames, c.frames);
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(), c.err->Text());
      // The error stays.
      EXPECT_FALSE(d.Next());
    } else {
      EXPECT_FALSE(err) << err->Text();
    }
  }
}

TEST(YamuxFrame, DataPayloadRoundTrip) {
  Bytes payload(70000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  FrameDecoder d(initialStreamWindow);
  d.Feed(EncodeFrame(Header{0, typeData, flagSYN, 5, 0}, payload));
  auto f = d.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->hdr.streamID, 5u);
  EXPECT_EQ((*f)->hdr.flags, flagSYN);
  EXPECT_EQ((*f)->data, payload);
  EXPECT_EQ(d.Buffered(), 0u);
}

}  // namespace
}  // namespace zarvo::yamux
