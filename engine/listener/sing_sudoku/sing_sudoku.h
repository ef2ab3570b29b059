// The Sudoku server behind the "sudoku" inbound: one server per listen
// address. Each connection runs the Sudoku server handshake and its first
// session message, then hands the client's flows to the engine: one TCP
// flow, the streams of a multiplex session, or the datagrams of a UDP over
// TCP session. A connection that looks like a probe goes to the fallback
// address with every byte already read from it; without one it is discarded
// until the hold of unauthenticated clients closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"
#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/kip.h"

namespace zarvo::sing_sudoku {

// How long the fallback may take to accept the bytes already read.
inline constexpr std::chrono::seconds kFallbackWriteTimeout{3};

// The server record, fields in the order the record's text lists them.
struct SudokuServer {
  bool Enable = false;
  std::string Listen;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  sing::MuxOption MuxOption;
  std::string String() const;
};

// The settings a server runs with, defaults filled in (padding 10/30 with
// the one-sided rules, 5 s, pure downlink, chacha20-poly1305).
Result<sudoku::ProtocolConfig> BuildProtocolConfig(const SudokuServer& cfg);

class Listener final : public constant::MultiAddrListener {
 public:
  // The bound address as text; empty without a listener.
  std::string Address() const;
  std::vector<netip::AddrPort> AddrList() const override;
  // Marks the server closed and closes its listener; sessions already
  // running go on.
  Result<void> Close() override;
  std::string Config() const override;

  struct State;
  explicit Listener(std::shared_ptr<State> st, std::shared_ptr<constant::MultiAddrListener> inner)
      : st_(std::move(st)), inner_(std::move(inner)) {}

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<constant::MultiAddrListener> inner_;
};

// The one replay guard every Sudoku server of the process checks client
// hellos against, so a first flight recorded at one listener is refused at
// all of them.
std::shared_ptr<sudoku::ReplayGuard> ProcessReplayGuard();

// Starts one server on cfg.Listen (a single address). Without additions
// flows carry the in-name "DEFAULT-SUDOKU" and empty special rules. On
// failure nothing stays open.
Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                      const SudokuServer& cfg, constant::TunnelPtr tunnel,
                                      inbound::Additions additions);

}  // namespace zarvo::sing_sudoku
