/*
 * Checks the smux frame codec byte for byte and the limits that VerifyConfig puts on a Config. The
 * encoder is compared with literal bytes, then the decoder is fed whole, cut and invalid input, at
 * once or a byte at a time. Next has three outcomes that the tests tell apart: an error, success
 * without a frame (more bytes are needed), and a frame. The table tests build a fresh decoder or
 * Config for each row, so no row depends on an earlier one.
 */
#include <gtest/gtest.h>

#include "engine/transport/smux/config.h"
#include "engine/transport/smux/frame.h"

namespace zarvo::smux {
namespace {

// Gives a braced byte list a concrete type, since EXPECT_EQ cannot deduce one from bare braces.
std::vector<uint8_t> Raw(std::initializer_list<uint8_t> b) { return b; }

TEST(SmuxFrame, EncodesLittleEndian) {
  std::vector<uint8_t> data{'h', 'i'};
  // The header is version, command, a two-byte length and a four-byte stream id, low byte first:
  // length 2 goes out as 2, 0 and the id 0x01020304 as 4, 3, 2, 1.
  EXPECT_EQ(EncodeFrame(2, cmdPSH, 0x01020304, data), Raw({2, 2, 2, 0, 4, 3, 2, 1, 'h', 'i'}));
  EXPECT_EQ(EncodeUpdate(0x10, 0x20), Raw({0x10, 0, 0, 0, 0x20, 0, 0, 0}));
}

// What the decoder makes of bytes as the peers read them: only PSH takes
// its length, UPD always takes 8 bytes, the others none.
TEST(SmuxFrame, DecoderCases) {
  struct Case {
    const char* name;
    uint8_t version;
    std::vector<uint8_t> bytes;
    int frames;  // whole frames before the decoder waits or fails
    bool fails;
    // Compared only in rows that do not fail.
    size_t left = 0;  // bytes held afterwards
  };
  const Case cases[] = {
      {"syn", 1, {1, cmdSYN, 0, 0, 3, 0, 0, 0}, 1, false},
      {"syn length ignored", 1, {1, cmdSYN, 5, 0, 3, 0, 0, 0, 1, cmdNOP, 0, 0, 0, 0, 0, 0}, 2, false},
      {"psh whole", 1, {1, cmdPSH, 2, 0, 3, 0, 0, 0, 'a', 'b'}, 1, false},
      {"psh cut", 1, {1, cmdPSH, 3, 0, 3, 0, 0, 0, 'a', 'b'}, 0, false, 10},
      {"psh empty", 1, {1, cmdPSH, 0, 0, 3, 0, 0, 0}, 1, false},
      {"upd body whatever the length", 2, {2, cmdUPD, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, 1, false},
      {"upd cut", 2, {2, cmdUPD, 8, 0, 3, 0, 0, 0, 1, 0, 0}, 0, false, 11},
      {"short header", 1, {1, cmdNOP, 0}, 0, false, 3},
      {"other version", 1, {2, cmdNOP, 0, 0, 0, 0, 0, 0}, 0, true},
      {"unknown command", 2, {2, 5, 0, 0, 0, 0, 0, 0}, 0, true},
      {"error after a good frame", 1, {1, cmdNOP, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A decoder keeps its error, so sharing one would make the rows after a failure fail too.
    FrameDecoder d(c.version);
    d.Feed(c.bytes);
    int frames = 0;
    bool failed = false;
    for (;;) {
      auto f = d.Next();
      if (!f) {
        failed = true;
        EXPECT_EQ(f.error().Text(), "invalid protocol");
        break;
      }
      if (!*f) break;
      ++frames;
    }
    // Frames ahead of an error still count: in the last row the NOP is returned first, then
    // command 9 fails, which gives 1.
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(failed, c.fails);
    if (!c.fails) {
      // An incomplete frame stays buffered with its header: "psh cut" holds 8 header bytes and 2
      // of its 3 payload bytes, hence 10.
      EXPECT_EQ(d.Buffered(), c.left);
    } else {
      EXPECT_FALSE(d.Next());  // the error stays
    }
  }
}

TEST(SmuxFrame, DecoderJoinsPieces) {
  auto bytes = EncodeFrame(2, cmdUPD, 7, EncodeUpdate(100, 65536));
  FrameDecoder d(2);
  // Stops one short of the end: the frame is 8 header and 8 body bytes, so the first 15 must yield
  // nothing and the 16th completes it.
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    d.Feed(std::span(bytes).subspan(i, 1));
    auto f = d.Next();
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f);
  }
  d.Feed(std::span(bytes).last(1));
  auto f = d.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->sid, 7u);
  EXPECT_EQ((*f)->Consumed(), 100u);
  EXPECT_EQ((*f)->Window(), 65536u);
}

TEST(SmuxConfig, VerifyCases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Config&);
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"version 2", [](Config& c) { c.Version = 2; }, ""},
      {"version 3", [](Config& c) { c.Version = 3; }, "unsupported protocol version"},
      {"version 0", [](Config& c) { c.Version = 0; }, "unsupported protocol version"},
      {"no interval", [](Config& c) { c.KeepAliveInterval = {}; }, "keep-alive interval must be positive"},
      {"no interval, keep-alive off",
       [](Config& c) {
         c.KeepAliveInterval = {};
         c.KeepAliveDisabled = true;
       },
       ""},
      {"timeout below interval", [](Config& c) { c.KeepAliveTimeout = std::chrono::seconds(5); },
       "keep-alive timeout must be larger than keep-alive interval"},
      {"frame 0", [](Config& c) { c.MaxFrameSize = 0; }, "max frame size must be positive"},
      {"frame 65535", [](Config& c) { c.MaxFrameSize = 65535; }, ""},
      {"frame 65536", [](Config& c) { c.MaxFrameSize = 65536; },
       "max frame size must not be larger than 65535"},
      {"receive 0", [](Config& c) { c.MaxReceiveBuffer = 0; }, "max receive buffer must be positive"},
      {"stream 0", [](Config& c) { c.MaxStreamBuffer = 0; }, "max stream buffer must be positive"},
      {"stream above receive", [](Config& c) { c.MaxStreamBuffer = c.MaxReceiveBuffer + 1; },
       "max stream buffer must not be larger than max receive buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    c.change(cfg);
    auto r = VerifyConfig(cfg);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r);
    } else {
      // Must stop the test here, as the next line reads an error that exists only on failure.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace zarvo::smux
