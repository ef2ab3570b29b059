// The `sudoku` entry of the `listeners` list: the option record and the
// inbound that starts one Sudoku server (engine/listener/sing_sudoku) per
// listen address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_sudoku/sing_sudoku.h"

namespace zarvo::linbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
  static const structure::RecordInfo& Fields();
};

struct SudokuOption : JSONRecord {
  BaseOption base;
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
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  linbound::MuxOption MuxOption;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Sudoku final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<Sudoku>> New(std::shared_ptr<SudokuOption> opt);
  const sing_sudoku::SudokuServer& Server() const { return server_; }
  // Every server's configured address: a listen text may name several.
  std::string RawAddress() const override { return server_.Listen; }

 private:
  Sudoku(Base b, std::shared_ptr<const JSONRecord> rec, sing_sudoku::SudokuServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "Sudoku[%s] inbound listening at: %s"),
        server_(std::move(s)) {}
  // One server per address of the listen text; when any fails the others
  // are closed and the errors come back joined, one line each.
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_sudoku::SudokuServer server_;
};

}  // namespace zarvo::linbound
