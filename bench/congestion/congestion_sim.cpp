// The controllers on a simulated bottleneck (tests/link.h: our QUIC client
// and server in memory on a manual clock), one cell per controller and
// loss rate: goodput over a fixed simulated time, and each controller's
// own CPU per sent packet, measured by replaying the exact calls it got
// in the run against a fresh controller of the same kind.
//
//   congestion_sim [--seconds=30] [--mbps=100] [--rtt-ms=50] [--brutal-mbps=80] [--losses=0,1,5]
//       [--only=TEXT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transport/congestion/bbr.h"
#include "engine/transport/congestion/bbr_v1.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/congestion/cubic.h"
#include "engine/transport/congestion/tests/link.h"
#include "lib/quic/newreno.h"

using namespace zarvo;
using namespace zarvo::congestion;
using quic::ByteCount;
using quic::Duration;
using quic::Time;

namespace {

using Make = std::function<std::unique_ptr<quic::CongestionControlEx>()>;
constexpr ByteCount mds = 1280;

// Every contract call a controller got, with the RTT statistics it could
// read at that moment, so a fresh controller can be given the same run.
struct Call {
  enum Op : uint8_t { CanSend, Window, Budget, SlowStart, Lost, Acked, Sent, DatagramSize, Until, Event } op;
  bool flag = false;
  int64_t a = 0, b = 0, c = 0, d = 0;
  Duration srtt = 0, latest = 0, min = 0;
  uint32_t acked = 0, lost = 0;  // Event: how many records follow in the lists
};

struct Trace {
  std::vector<Call> calls;
  std::vector<quic::AckedPacketInfo> acked;
  std::vector<quic::LostPacketInfo> lost;
  uint64_t sent = 0;
};

class Recorder final : public quic::CongestionControlEx {
 public:
  Recorder(std::unique_ptr<quic::CongestionControlEx> inner, Trace& t) : inner_(std::move(inner)), t_(t) {}
  bool CanSend(ByteCount f) override {
    Log({Call::CanSend, false, f});
    return inner_->CanSend(f);
  }
  ByteCount GetCongestionWindow() override {
    Log({Call::Window});
    return inner_->GetCongestionWindow();
  }
  bool HasPacingBudget(Time now) override {
    Log({Call::Budget, false, now});
    return inner_->HasPacingBudget(now);
  }
  bool InRecovery() override { return inner_->InRecovery(); }
  bool InSlowStart() override { return inner_->InSlowStart(); }
  void MaybeExitSlowStart() override {
    Log({Call::SlowStart});
    inner_->MaybeExitSlowStart();
  }
  void OnCongestionEvent(int64_t pn, ByteCount n, ByteCount prior) override {
    Log({Call::Lost, false, pn, n, prior});
    inner_->OnCongestionEvent(pn, n, prior);
  }
  void OnPacketAcked(int64_t pn, ByteCount n, ByteCount prior, Time t) override {
    Log({Call::Acked, false, pn, n, prior, t});
    inner_->OnPacketAcked(pn, n, prior, t);
  }
  void OnPacketSent(Time t, ByteCount f, int64_t pn, ByteCount n, bool r) override {
    Log({Call::Sent, r, t, f, pn, n});
    ++t_.sent;
    inner_->OnPacketSent(t, f, pn, n, r);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount s) override {
    Log({Call::DatagramSize, false, s});
    inner_->SetMaxDatagramSize(s);
  }
  void SetRTTStatsProvider(const quic::RTTStatsProvider* p) override {
    rtt_ = p;
    inner_->SetRTTStatsProvider(p);
  }
  Time TimeUntilSend(ByteCount f) override {
    Log({Call::Until, false, f});
    return inner_->TimeUntilSend(f);
  }
  void OnCongestionEventEx(ByteCount prior, Time t, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override {
    Call c{Call::Event, false, prior, t};
    c.acked = static_cast<uint32_t>(acked.size());
    c.lost = static_cast<uint32_t>(lost.size());
    Log(c);
    t_.acked.insert(t_.acked.end(), acked.begin(), acked.end());
    t_.lost.insert(t_.lost.end(), lost.begin(), lost.end());
    inner_->OnCongestionEventEx(prior, t, acked, lost);
  }

 private:
  void Log(Call c) {
    if (rtt_) {
      c.srtt = rtt_->SmoothedRTT();
      c.latest = rtt_->LatestRTT();
      c.min = rtt_->MinRTT();
    }
    t_.calls.push_back(c);
  }
  std::unique_ptr<quic::CongestionControlEx> inner_;
  Trace& t_;
  const quic::RTTStatsProvider* rtt_ = nullptr;
};

struct ReplayRtt final : quic::RTTStatsProvider {
  Duration srtt = 0, latest = 0, min = 0;
  Duration SmoothedRTT() const override { return srtt; }
  Duration LatestRTT() const override { return latest; }
  Duration MinRTT() const override { return min; }
};

// Nanoseconds of CPU per sent packet, the best of a few replays.
double Replay(const Trace& t, const Make& make) {
  double best = 1e300;
  volatile int64_t sink = 0;
  for (int round = 0; round < 3; ++round) {
    auto cc = make();
    ReplayRtt rtt;
    cc->SetRTTStatsProvider(&rtt);
    size_t ai = 0, li = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Call& c : t.calls) {
      rtt.srtt = c.srtt;
      rtt.latest = c.latest;
      rtt.min = c.min;
      switch (c.op) {
        case Call::CanSend:
          sink = sink + cc->CanSend(c.a);
          break;
        case Call::Window:
          sink = sink + cc->GetCongestionWindow();
          break;
        case Call::Budget:
          sink = sink + cc->HasPacingBudget(c.a);
          break;
        case Call::SlowStart:
          cc->MaybeExitSlowStart();
          break;
        case Call::Lost:
          cc->OnCongestionEvent(c.a, c.b, c.c);
          break;
        case Call::Acked:
          cc->OnPacketAcked(c.a, c.b, c.c, c.d);
          break;
        case Call::Sent:
          cc->OnPacketSent(c.a, c.b, c.c, c.d, c.flag);
          break;
        case Call::DatagramSize:
          cc->SetMaxDatagramSize(c.a);
          break;
        case Call::Until:
          sink = sink + cc->TimeUntilSend(c.a);
          break;
        case Call::Event:
          cc->OnCongestionEventEx(c.a, c.b, std::span(t.acked).subspan(ai, c.acked),
                                  std::span(t.lost).subspan(li, c.lost));
          ai += c.acked;
          li += c.lost;
          break;
      }
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / static_cast<double>(std::max<uint64_t>(t.sent, 1)));
  }
  return best;
}

double Flag(int argc, char** argv, std::string_view name, double def) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
      return std::strtod(std::string(a.substr(name.size() + 1)).c_str(), nullptr);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = Flag(argc, argv, "--seconds", 30);
  const double mbps = Flag(argc, argv, "--mbps", 100);
  const double rtt_ms = Flag(argc, argv, "--rtt-ms", 50);
  const double brutal_mbps = Flag(argc, argv, "--brutal-mbps", 80);
  std::vector<double> losses = {0, 1, 5};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--losses=")) continue;
    losses.clear();
    std::string list(a.substr(9));
    for (char* p = list.data(); *p;) {
      losses.push_back(std::strtod(p, &p));
      if (*p == ',') ++p;
    }
  }

  const auto brutal_bps = static_cast<uint64_t>(brutal_mbps * 1e6 / 8);
  const uint64_t seed = 7;
  struct Controller {
    const char* name;
    Make make;
  };
  const std::vector<Controller> controllers = {
      {"newreno (transport)", [] { return std::make_unique<quic::NewReno>(mds); }},
      {"cubic", [] { return std::make_unique<CubicSender>(false, mds, 32 * mds, 20'000 * mds); }},
      {"new_reno (cubic sender)",
       [] { return std::make_unique<CubicSender>(true, mds, 32 * mds, 20'000 * mds); }},
      {"bbr standard",
       [] {
         return std::make_unique<BBRSender>(mds, 32 * mds, 20'000 * mds, "standard",
                                            [] { return uint64_t{3}; });
       }},
      {"bbr conservative",
       [] {
         return std::make_unique<BBRSender>(mds, 32 * mds, 20'000 * mds, "conservative",
                                            [] { return uint64_t{3}; });
       }},
      {"bbr aggressive",
       [] {
         return std::make_unique<BBRSender>(mds, 32 * mds, 20'000 * mds, "aggressive",
                                            [] { return uint64_t{3}; });
       }},
      {"bbr_orvo_v1", [] { return std::make_unique<BBRv1Sender>(mds, 32 * 1280, 12'800'000); }},
      {"brutal (hysteria)",
       [brutal_bps] { return std::make_unique<BrutalSender>(BrutalKind::Hysteria, brutal_bps); }},
      {"brutal (second)",
       [brutal_bps] { return std::make_unique<BrutalSender>(BrutalKind::Second, brutal_bps); }},
  };
  std::string only;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--only=")) only = argv[i] + 7;
  std::printf("bottleneck %.0f Mbit/s, RTT %.0f ms, %.0f s simulated, queue 1 BDP, Brutal at %.0f Mbit/s\n",
              mbps, rtt_ms, seconds, brutal_mbps);
  std::printf("%-26s %6s %12s %10s %10s %12s %12s\n", "controller", "loss", "goodput Mb/s", "share",
              "link drops", "ns/packet", "sim s (wall)");
  for (double loss : losses) {
    for (const auto& c : controllers) {
      if (!only.empty() && std::string_view(c.name).find(only) == std::string_view::npos) continue;
      testing::LinkShape shape;
      shape.bits_per_second = static_cast<uint64_t>(mbps * 1e6);
      shape.rtt = static_cast<Duration>(rtt_ms * 1e6);
      shape.loss = loss / 100;
      shape.seed = seed;
      testing::Link link(shape);
      if (!link.Handshake()) {
        std::printf("%-26s handshake failed\n", c.name);
        continue;
      }
      Trace trace;
      trace.calls.reserve(1 << 20);
      link.Client().SetCongestionControl(std::make_unique<Recorder>(c.make(), trace));
      const auto wall = std::chrono::steady_clock::now();
      auto r = link.Transfer(0, static_cast<Duration>(seconds * 1e9));
      const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
      const double ns = Replay(trace, c.make);
      const double drop_share = static_cast<double>(r.dropped) /
                                static_cast<double>(std::max<uint64_t>(r.dropped + r.forwarded, 1));
      std::printf("%-26s %5.0f%% %12.2f %10.3f %9.2f%% %12.1f %12.1f\n", c.name, loss, r.Goodput() / 1e6,
                  r.Goodput() / (mbps * 1e6), 100 * drop_share, ns, wall_s);
      if (r.elapsed < static_cast<Duration>(seconds * 1e9) * 9 / 10) {
        const auto& why = link.Client().CloseError();
        std::printf("  stopped after %.2f s%s%s\n", static_cast<double>(r.elapsed) / 1e9, why ? ": " : "",
                    why ? why->reason.c_str() : "");
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
