/*
 * Performs one SNTP exchange over a dialed connection and turns the answer into a clock offset.
 * Query puts a time limit and the caller's context around ExchangeOnce, which dials, sends a
 * request with a random nonce, notes the local time on both sides and hands the bytes to
 * ParseResponse. ParseResponse does no I/O and keeps no state.
 */
#include "engine/ntp/sntp.h"

#include <random>

#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"

namespace zarvo::ntp {

namespace {

using std::chrono::nanoseconds;

// Seconds from 1900-01-01 (NTP) to 1970-01-01 (Unix).
constexpr int64_t kNtpToUnix = 2'208'988'800;
constexpr int64_t kEra = int64_t{1} << 32;
constexpr auto kMaxRootDistance = std::chrono::seconds(16);

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
// Reads most significant byte first whatever the host's order; the caller must guarantee 8
// readable bytes.
uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

// A 64-bit NTP timestamp as a time, in the era nearest reference (the 32-bit
// seconds wrap every 136 years, the first time in 2036).
SysClock::time_point ToTime(uint64_t ts, SysClock::time_point reference) {
  int64_t local =
      std::chrono::duration_cast<std::chrono::seconds>(reference.time_since_epoch()).count() + kNtpToUnix;
  // Starts in the reference's era and moves one era if that lands over half an era away. With the
  // reference at 2^32 + 10 and stamp seconds 2^32 - 5, the first guess is 2^32 - 15 too late, so
  // one era is taken off, leaving 15 seconds before the reference.
  int64_t sec = (local & ~(kEra - 1)) + static_cast<int64_t>(ts >> 32);
  if (sec - local > kEra / 2)
    sec -= kEra;
  else if (local - sec > kEra / 2)
    sec += kEra;
  // The product stays below 2^62, so it cannot overflow; a fraction of 0x80000000 gives
  // 500,000,000 ns.
  int64_t frac_ns = static_cast<int64_t>(((ts & 0xffffffffu) * 1'000'000'000u) >> 32);
  auto ns = nanoseconds((sec - kNtpToUnix) * 1'000'000'000 + frac_ns);
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(ns));
}

// The 16.16 fixed-point "short" format (root delay and dispersion).
nanoseconds ShortToDuration(uint32_t v) {
  // For example, 0x00018000 is 1.5 seconds.
  return nanoseconds((int64_t{v >> 16} * 1'000'000'000) + ((int64_t{v & 0xffff} * 1'000'000'000) >> 16));
}

nanoseconds Sub(SysClock::time_point a, SysClock::time_point b) {
  return std::chrono::duration_cast<nanoseconds>(a - b);
}

constant::Task<Result<Response>> ExchangeOnce(constant::Context ctx, constant::DialerPtr dialer,
                                              std::string server) {
  auto dial = dialer->DialContext(ctx, std::string("udp"), std::move(server));
  auto dialed = co_await std::move(dial);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr conn = *dialed;
  std::random_device rd;
  uint64_t nonce = uint64_t{rd()} << 32 | rd();
  auto req = NewRequest(nonce);
  // Taken after dialing, so connection setup does not count towards the round trip.
  auto t1 = SysClock::now();
  auto wrote = co_await conn->Write(req);
  if (!wrote) {
    conn->Close();
    co_return Fail(wrote.error());
  }
  std::array<uint8_t, 1024> buf{};
  auto n = co_await conn->Read(buf);
  // Read before Close and before the error check, so neither adds to the measured time.
  auto t4 = SysClock::now();
  conn->Close();
  if (!n) co_return Fail(n.error());
  co_return ParseResponse(std::span<const uint8_t>(buf.data(), *n), nonce, t1, t4);
}

}  // namespace

std::array<uint8_t, kPacketSize> NewRequest(uint64_t nonce) {
  std::array<uint8_t, kPacketSize> p{};
  p[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  for (int i = 0; i < 8; ++i) p[40 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  return p;
}

Result<Response> ParseResponse(std::span<const uint8_t> packet, uint64_t nonce, SysClock::time_point t1,
                               SysClock::time_point t4) {
  if (packet.size() < kPacketSize) return Fail(text::Errorf("invalid ntp answer: %d bytes", packet.size()));
  const uint8_t* p = packet.data();
  int leap = p[0] >> 6, version = (p[0] >> 3) & 7, mode = p[0] & 7;
  uint8_t stratum = p[1];
  if (mode != 4) return Fail(text::Errorf("invalid mode in ntp answer: %d", mode));
  if (version != 3 && version != 4) return Fail(text::Errorf("invalid version in ntp answer: %d", version));
  // Tested before the leap value, so such an answer is reported with its code even when leap is 3.
  // Unprintable code bytes are dropped from the message.
  if (stratum == 0) {
    std::string code;
    for (int i = 12; i < 16; ++i)
      if (p[i] >= 0x20 && p[i] < 0x7f) code += static_cast<char>(p[i]);
    return Fail(text::Errorf("ntp kiss of death received: %s", code));
  }
  if (leap == 3) return Fail(Error("ntp server clock not synchronized"));
  if (stratum > 15) return Fail(text::Errorf("invalid stratum in ntp answer: %d", stratum));
  if (Be64(p + 24) != nonce) return Fail(Error("ntp answer does not match the request"));
  uint64_t rx = Be64(p + 32), tx = Be64(p + 40);
  if (rx == 0 || tx == 0) return Fail(Error("invalid time in ntp answer"));
  // The local receive time picks the era for both stamps.
  auto t2 = ToTime(rx, t4), t3 = ToTime(tx, t4);
  auto rtt = Sub(t4, t1) - Sub(t3, t2);
  if (rtt < nanoseconds::zero()) return Fail(Error("invalid round trip in ntp answer"));
  auto rootDelay = ShortToDuration(Be32(p + 4)), rootDispersion = ShortToDuration(Be32(p + 8));
  if (rtt / 2 + rootDelay / 2 + rootDispersion >= kMaxRootDistance)
    return Fail(Error("ntp root distance too large"));
  Response r;
  r.Time = t3;
  // The mean of both directions cancels equal path delays. With t1 = 0, t2 = 110, t3 = 120 and t4
  // = 30 ms, the round trip is 30 - 10 = 20 and the offset (110 + 90) / 2 = 100.
  r.ClockOffset = (Sub(t2, t1) + Sub(t3, t4)) / 2;
  r.RTT = rtt;
  r.Stratum = stratum;
  return r;
}

constant::Task<Result<Response>> Query(constant::Context ctx, constant::DialerPtr dialer,
                                       std::string server) {
  auto once = ExchangeOnce(ctx, std::move(dialer), std::move(server));
  // One limit covers dialing, writing and reading together.
  auto limited = async::Timeout(kExchangeTimeout, std::move(once));
  co_return co_await async::Bind(ctx, std::move(limited));
}

}  // namespace zarvo::ntp
