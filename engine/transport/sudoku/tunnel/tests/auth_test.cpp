// The WebSocket request token: what it binds, its clock window, its forms.
#include "engine/transport/sudoku/tunnel/auth.h"

#include <gtest/gtest.h>

#include "engine/common/text/encoding.h"

namespace zarvo::sudokutunnel {
namespace {

using namespace std::chrono_literals;
using Clock = TunnelAuth::Clock;

TEST(TunnelAuth, TokenBindsRequestAndTime) {
  const Clock::time_point t0 = Clock::time_point(1'800'000'000s);
  auto auth = NewTunnelAuth(" sudoku key ", 0s);
  ASSERT_TRUE(auth);
  const std::string tok = auth->Token("ws", "get", " /ws ", t0);
  ASSERT_EQ(tok.size(), 32u);
  std::string flipped = tok;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string value, mode, method, path;
    Clock::duration later;
    bool ok;
  } cases[] = {
      {tok, "ws", "GET", "/ws", 0s, true},
      {"  bEaReR   " + tok + " ", "ws", "GET", "/ws", 0s, true},
      {tok, "ws", "", "/ws", 60s, true},  // an empty method reads as GET
      {tok, "ws", "GET", "/ws", -60s, true},
      {tok, "ws", "GET", "/ws", 61s, false},
      {tok, "ws", "GET", "/ws", -61s, false},
      {tok, "ws", "POST", "/ws", 0s, false},
      {tok, "ws", "GET", "/r/ws", 0s, false},
      {tok, "stream", "GET", "/ws", 0s, false},
      {flipped, "ws", "GET", "/ws", 0s, false},
      {tok.substr(0, 31), "ws", "GET", "/ws", 0s, false},
      {tok + "AAAA", "ws", "GET", "/ws", 0s, false},
      {"Bearer ", "ws", "GET", "/ws", 0s, false},
      {"", "ws", "GET", "/ws", 0s, false},
      {"!!!!" + tok.substr(4), "ws", "GET", "/ws", 0s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth->VerifyValue(c.value, c.mode, c.method, c.path, t0 + c.later), c.ok)
        << c.value << " " << c.mode << " " << c.method << " " << c.path;
  }
  // The same key text gives the same checker; another key refuses.
  EXPECT_TRUE(NewTunnelAuth("sudoku key", 0s)->VerifyValue(tok, "ws", "GET", "/ws", t0));
  EXPECT_FALSE(NewTunnelAuth("other key", 0s)->VerifyValue(tok, "ws", "GET", "/ws", t0));
  // A wider window takes what 60 s refuses.
  EXPECT_TRUE(NewTunnelAuth("sudoku key", 120s)->VerifyValue(tok, "ws", "GET", "/ws", t0 + 100s));
  // The time travels in the clear, big-endian.
  auto raw = text::RawURLEncoding.DecodeString(tok);
  ASSERT_TRUE(raw);
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | static_cast<uint8_t>((*raw)[i]);
  EXPECT_EQ(ts, 1'800'000'000u);
  EXPECT_FALSE(NewTunnelAuth("", 0s));
}

}  // namespace
}  // namespace zarvo::sudokutunnel
