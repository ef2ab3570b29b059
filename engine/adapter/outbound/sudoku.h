// The Sudoku outbound ("sudoku" proxies): every TCP flow is its own Sudoku
// connection opened by an open-TCP message (no reply awaited), directly or
// behind the legacy mask header, or with multiplex "on" a stream of the one
// kept multiplex session; every UDP flow is its own connection in
// UDP-over-TCP mode.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/muxdial/muxdial.h"
#include "engine/transport/sudoku/tunnel/client.h"

namespace zarvo::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
  static const structure::RecordInfo& Fields();
};

struct SudokuOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string Multiplex;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  static const structure::RecordInfo& Fields();
};

class Sudoku final : public Base {
 public:
  Sudoku(const BaseOption& base, SudokuOption option, sudoku::ProtocolConfig conf);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes the kept multiplex session and drops the kept tunnel client;
  // always succeeds.
  Result<void> Close() override;

  const sudokumuxdial::MultiplexDialerPtr& MuxDialer() const { return muxDialer_; }
  // The settings every connection starts from (no target).
  const sudoku::ProtocolConfig& BaseConf() const { return baseConf_; }
  // The settings of one flow: a copy of BaseConf with the flow's target.
  Result<sudoku::ProtocolConfig> buildConfig(const constant::Metadata& metadata) const;

 private:
  friend Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);
  static Task<Result<net::ConnPtr>> MuxBaseDial(std::weak_ptr<Sudoku> self, Context ctx);
  // A raw connection to the server with the Sudoku handshake done.
  Task<Result<net::ConnPtr>> dialAndHandshake(Context ctx, sudoku::ProtocolConfig cfg);
  // The kept tunnel client of multiplex "auto", one per server, TLS flag
  // and host.
  Result<sudokutunnel::TunnelClientPtr> getOrCreateHTTPMaskClient(const sudoku::ProtocolConfig& cfg);
  void resetHTTPMaskClient();
  sudokutunnel::DialFunc TunnelDial();

  SudokuOption option_;
  sudoku::ProtocolConfig baseConf_;
  sudokumuxdial::MultiplexDialerPtr muxDialer_;
  std::mutex httpMaskMu_;
  sudokutunnel::TunnelClientPtr httpMaskClient_;
  std::string httpMaskKey_;
};

// Checks and decodes the option record in the order of its settings.
Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace zarvo::outbound
