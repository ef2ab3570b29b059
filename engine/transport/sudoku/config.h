// The settings record shared by the Sudoku client and server, its checks,
// the table sets it is built with, and the address form of the protocol
// (type 1 IPv4, 3 name with a 1-byte length, 4 IPv6; then a 2-byte port).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/transport/sudoku/obfs/sudoku/table.h"

namespace zarvo::sudoku {

using sudokuobfs::TablePtr;

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int64_t PaddingMin = 0;
  int64_t PaddingMax = 0;
  bool EnablePureDownlink = false;
  std::string TargetAddress;
  int64_t HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string Multiplex;
  std::string HTTPMaskMultiplex;

  Result<void> Validate() const;
  Result<void> ValidateClient() const;
  // "off", "auto" or "on"; never fails.
  std::string MultiplexMode() const;
  // The candidate tables: Tables when not empty, else Table alone.
  std::vector<TablePtr> Candidates() const;
  // The mask is on and its mode is "" or "legacy".
  bool LegacyMask() const;
};

Result<std::string> NormalizeMultiplexMode(std::string_view text);
Result<std::string> NormalizeTableType(std::string_view text);

// The client's and the server's table sets; key is the key seed. The server
// set also accepts clients of the plain entropy table when the first custom
// pattern is not blank.
Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view table_type,
                                                          std::string_view pattern,
                                                          const std::vector<std::string>& patterns);
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key,
                                                                std::string_view table_type,
                                                                std::string_view pattern,
                                                                const std::vector<std::string>& patterns);

// Address form.
Result<void> AppendAddress(std::vector<uint8_t>& out, std::string_view hostport);
void AppendAddrPort(std::vector<uint8_t>& out, const netip::Addr& ip, uint16_t port);
Result<std::string> DecodeAddress(std::span<const uint8_t> b);
// The length of the exactly sized address at the start of b, or 0 when b
// does not start with a whole address of a known type.
size_t AddressLength(std::span<const uint8_t> b);

}  // namespace zarvo::sudoku
