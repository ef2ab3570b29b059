#include "engine/transport/sudoku/config.h"

#include "engine/common/text/strconv.h"

namespace zarvo::sudoku {

namespace {

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string TrimLower(std::string_view s) {
  std::string out(Trim(s));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::vector<TablePtr>> BuildTables(std::string_view key, std::string_view table_type,
                                          std::string_view pattern, const std::vector<std::string>& patterns,
                                          bool server) {
  std::vector<std::string> list = patterns;
  if (list.empty() && !Trim(pattern).empty()) list.emplace_back(pattern);
  if (list.empty()) list.emplace_back();
  auto modes = sudokuobfs::ParseASCIIMode(table_type);
  if (!modes) return Fail(modes.error());
  if (server && modes->first == "entropy" && !Trim(list.front()).empty()) list.insert(list.begin(), "");
  std::vector<TablePtr> out;
  for (const auto& p : list) {
    auto t = sudokuobfs::NewTableWithCustom(key, table_type, Trim(p));
    if (!t) return Fail(t.error());
    out.push_back(*t);
  }
  return out;
}

}  // namespace

Result<void> ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return Fail(Error("table cannot be nil (or provide tables)"));
  for (size_t i = 0; i < Tables.size(); ++i)
    if (!Tables[i]) return Fail(Errorf("tables[{}] cannot be nil", i));
  if (Key.empty()) return Fail(Error("key cannot be empty"));
  if (AEADMethod != "none" && AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305")
    return Fail(
        Errorf("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod));
  if (PaddingMin < 0 || PaddingMin > 100)
    return Fail(Errorf("padding-min must be between 0 and 100, got {}", PaddingMin));
  if (PaddingMax < 0 || PaddingMax > 100)
    return Fail(Errorf("padding-max must be between 0 and 100, got {}", PaddingMax));
  if (PaddingMax < PaddingMin)
    return Fail(Errorf("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin));
  if (HandshakeTimeoutSeconds < 0)
    return Fail(Errorf("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds));
  std::string mode = TrimLower(HTTPMaskMode);
  if (!(mode.empty() || mode == "legacy" || mode == "stream" || mode == "poll" || mode == "auto" ||
        mode == "ws"))
    return Fail(
        Errorf("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode));
  std::string_view root = Trim(HTTPMaskPathRoot);
  if (!root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.find('/') != std::string_view::npos)
      return Fail(Error("invalid http-mask-path-root: must be a single path segment"));
    for (char c : root) {
      bool ok =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok)
        return Fail(Errorf("invalid http-mask-path-root: contains invalid character {}",
                           text::QuoteRune(static_cast<char32_t>(static_cast<uint8_t>(c)))));
    }
  }
  if (auto r = NormalizeMultiplexMode(Multiplex); !r) return Fail(Errorf("invalid multiplex: {}", r.error()));
  if (auto r = NormalizeMultiplexMode(HTTPMaskMultiplex); !r)
    return Fail(Errorf("invalid http-mask-multiplex: {}", r.error()));
  return {};
}

Result<void> ProtocolConfig::ValidateClient() const {
  if (auto r = Validate(); !r) return r;
  if (ServerAddress.empty()) return Fail(Error("server address cannot be empty"));
  if (TargetAddress.empty()) return Fail(Error("target address cannot be empty"));
  return {};
}

std::string ProtocolConfig::MultiplexMode() const {
  for (const auto* t : {&HTTPMaskMultiplex, &Multiplex}) {
    if (Trim(*t).empty()) continue;
    auto r = NormalizeMultiplexMode(*t);
    return r ? *r : "off";
  }
  return "off";
}

std::vector<TablePtr> ProtocolConfig::Candidates() const {
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

bool ProtocolConfig::LegacyMask() const {
  if (DisableHTTPMask) return false;
  std::string m = TrimLower(HTTPMaskMode);
  return m.empty() || m == "legacy";
}

Result<std::string> NormalizeMultiplexMode(std::string_view text) {
  std::string v = TrimLower(text);
  if (v.empty() || v == "off") return std::string("off");
  if (v == "on" || v == "auto") return v;
  return Fail(Errorf("{}, must be one of: off, auto, on", text::Quote(text)));
}

Result<std::string> NormalizeTableType(std::string_view text) {
  auto r = sudokuobfs::NormalizeASCIIMode(text);
  if (!r)
    return Fail(Error(
        "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"));
  return r;
}

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key, std::string_view table_type,
                                                          std::string_view pattern,
                                                          const std::vector<std::string>& patterns) {
  return BuildTables(key, table_type, pattern, patterns, false);
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view key,
                                                                std::string_view table_type,
                                                                std::string_view pattern,
                                                                const std::vector<std::string>& patterns) {
  return BuildTables(key, table_type, pattern, patterns, true);
}

void AppendAddrPort(std::vector<uint8_t>& out, const netip::Addr& ip, uint16_t port) {
  netip::Addr a = ip.Unmap();
  if (a.Is4()) {
    out.push_back(1);
    auto b = a.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(4);
    const auto& b = a.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

Result<void> AppendAddress(std::vector<uint8_t>& out, std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto port = text::ParseUint(hp->port, 10, 16);
  if (!port) return Fail(port.error());
  std::string_view host = hp->host;
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  if (auto ip = netip::ParseAddr(host); ip) {
    AppendAddrPort(out, *ip, static_cast<uint16_t>(*port));
    return {};
  }
  if (host.size() >= 256) return Fail(Error("domain too long"));
  out.push_back(3);
  out.push_back(static_cast<uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(static_cast<uint8_t>(*port >> 8));
  out.push_back(static_cast<uint8_t>(*port));
  return {};
}

size_t AddressLength(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case 1:
      return b.size() >= 7 ? 7 : 0;
    case 3:
      return b.size() >= 2 && b.size() >= size_t{b[1]} + 4 ? size_t{b[1]} + 4 : 0;
    case 4:
      return b.size() >= 19 ? 19 : 0;
    default:
      return 0;
  }
}

Result<std::string> DecodeAddress(std::span<const uint8_t> b) {
  if (b.empty()) return Fail(errs::EOF_());
  size_t n = AddressLength(b);
  if (n == 0) return Fail(Errorf("invalid address: type {}, {} bytes", b[0], b.size()));
  uint16_t port = static_cast<uint16_t>((b[n - 2] << 8) | b[n - 1]);
  std::string host;
  if (b[0] == 1) {
    host = netip::Addr::V4({b[1], b[2], b[3], b[4]}).ToString();
  } else if (b[0] == 4) {
    std::array<uint8_t, 16> a{};
    std::copy_n(b.begin() + 1, 16, a.begin());
    netip::Addr ip = netip::Addr::V6(a);
    host = ip.Is4In6() ? ip.Unmap().ToString() : ip.ToString();
  } else {
    host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
  }
  return netip::JoinHostPort(host, std::to_string(port));
}

}  // namespace zarvo::sudoku
