#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"
#include "engine/component/easytier/easytier.h"

namespace zarvo::easytier {

namespace {

struct RequiredFlag {
  std::string_view key;
  std::string_view value;
};
constexpr RequiredFlag kRequiredFlags[] = {{"no_tun", "true"}, {"bind_device", "false"}};

void writeTOMLStringField(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(" = ").append(quoteTOMLString(value)).append("\n");
}

void writeTOMLStringArrayField(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  out.append(key).append(" = [");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += quoteTOMLString(values[i]);
  }
  out += "]\n";
}

void writeTOMLBoolField(std::string& out, std::string_view key, bool value) {
  out.append(key).append(" = ").append(value ? "true" : "false").append("\n");
}

void writeOptionalBoolField(std::string& out, std::string_view key, const std::optional<bool>& value) {
  if (value) writeTOMLBoolField(out, key, *value);
}

std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string quoteTOMLString(std::string_view s) {
  std::string q = value::QuoteJSON(s, true);
  // DEL is plain in JSON but forbidden raw in a TOML basic string. It never
  // occurs inside an escape or a multi-byte sequence, so each one is a
  // character of the input.
  if (q.find('\x7f') == std::string::npos) return q;
  std::string out;
  out.reserve(q.size() + 8);
  for (char c : q) {
    if (c == '\x7f')
      out += "\\u007f";
    else
      out += c;
  }
  return out;
}

std::vector<std::string> Config::listeners() const {
  if (NoListener && *NoListener) return {};
  if (!Listeners.empty()) return Listeners;
  if (NoListener && !*NoListener) return {std::string(kDefaultListener)};
  return {};
}

Result<PeerURI> parsePeerURI(std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return Fail(Error("uri is required"));
  auto u = url::Parse(trimmed);
  if (!u) return Fail(text::Errorf("invalid uri: %w", u.error()));
  PeerURI out{std::string(trimmed), {}};
  if (u->raw_query.empty()) return out;
  bool found = false;
  std::string kept;
  std::string_view query = u->raw_query;
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view rawName = part.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto name = url::PathUnescape(rawName);
    if (!name) return Fail(text::Errorf("invalid uri query: %w", name.error()));
    if (*name == "peer-public-key" || *name == "peer_public_key") {
      auto key = url::PathUnescape(rawValue);
      if (!key) return Fail(text::Errorf("invalid peer-public-key: %w", key.error()));
      out.PublicKey = std::move(*key);
      found = true;
      continue;
    }
    if (!kept.empty()) kept += '&';
    kept += part;
  }
  if (!found) return out;
  u->raw_query = std::move(kept);
  out.URI = u->String();
  return out;
}

Result<std::vector<Config::Peer>> Config::parsedPeers() const {
  std::vector<Peer> out;
  out.reserve(Peers.size());
  for (size_t i = 0; i < Peers.size(); ++i) {
    auto p = parsePeerURI(Peers[i]);
    if (!p) return Fail(text::Errorf("easytier: peers[%d]: %w", i, p.error()));
    out.push_back({std::move(p->URI), std::move(p->PublicKey)});
  }
  return out;
}

bool Config::hasSecureModeMaterial() const {
  if (!LocalPrivateKey.empty() || !LocalPublicKey.empty()) return true;
  auto peers = parsedPeers();
  if (!peers) return false;
  for (const auto& p : *peers)
    if (!p.PeerPublicKey.empty()) return true;
  return false;
}

bool Config::secureModeEnabled() const { return SecureMode ? *SecureMode : hasSecureModeMaterial(); }

Result<void> Config::ValidateStructured() const {
  if (text::TrimSpace(NetworkName).empty()) return Fail(Error("easytier: network-name is required"));
  if (NoListener && *NoListener && !Listeners.empty())
    return Fail(Error("easytier: no-listener cannot be combined with listeners"));
  if (Peers.empty() && listeners().empty())
    return Fail(Error("easytier: peers is required when listeners are empty; implicit " +
                      std::string(kPublicSharedNode) + " is disabled"));
  if (auto p = parsedPeers(); !p) return Fail(p.error());
  if (!LocalPublicKey.empty() && LocalPrivateKey.empty())
    return Fail(Error("easytier: local-public-key requires local-private-key"));
  if (SecureMode && !*SecureMode && hasSecureModeMaterial())
    return Fail(Error("easytier: local keys and peer-public-key require secure-mode"));
  return {};
}

Result<std::string> Config::RenderTOML() const {
  if (auto v = ValidateStructured(); !v) return Fail(v.error());
  auto peers = parsedPeers();
  if (!peers) return Fail(peers.error());
  std::string out;
  if (!InstanceName.empty()) writeTOMLStringField(out, "instance_name", InstanceName);
  if (!Hostname.empty()) writeTOMLStringField(out, "hostname", Hostname);
  const bool blankIPv4 = text::TrimSpace(IPv4).empty();
  if (!blankIPv4) writeTOMLStringField(out, "ipv4", IPv4);
  if (DHCP || blankIPv4) writeTOMLBoolField(out, "dhcp", true);
  writeTOMLStringArrayField(out, "listeners", listeners());
  if (!MappedListeners.empty()) writeTOMLStringArrayField(out, "mapped_listeners", MappedListeners);
  if (!ExitNodes.empty()) writeTOMLStringArrayField(out, "exit_nodes", ExitNodes);

  out += "\n[network_identity]\n";
  writeTOMLStringField(out, "network_name", NetworkName);
  writeTOMLStringField(out, "network_secret", NetworkSecret);

  if (secureModeEnabled()) {
    out += "\n[secure_mode]\n";
    writeTOMLBoolField(out, "enabled", true);
    if (!LocalPrivateKey.empty()) writeTOMLStringField(out, "local_private_key", LocalPrivateKey);
    if (!LocalPublicKey.empty()) writeTOMLStringField(out, "local_public_key", LocalPublicKey);
  }
  for (const auto& p : *peers) {
    out += "\n[[peer]]\n";
    writeTOMLStringField(out, "uri", p.URI);
    if (!p.PeerPublicKey.empty()) writeTOMLStringField(out, "peer_public_key", p.PeerPublicKey);
  }
  for (const auto& cidr : ProxyNetworks) {
    out += "\n[[proxy_network]]\n";
    writeTOMLStringField(out, "cidr", cidr);
  }

  out += "\n[flags]\n";
  writeTOMLBoolField(out, "no_tun", true);
  writeTOMLBoolField(out, "bind_device", false);
  writeOptionalBoolField(out, "accept_dns", AcceptDNS);
  writeOptionalBoolField(out, "enable_exit_node", EnableExitNode);
  writeOptionalBoolField(out, "enable_encryption", EnableEncryption);
  if (!EncryptionAlgorithm.empty()) writeTOMLStringField(out, "encryption_algorithm", EncryptionAlgorithm);
  writeOptionalBoolField(out, "private_mode", PrivateMode);
  writeOptionalBoolField(out, "latency_first", LatencyFirst);
  writeOptionalBoolField(out, "disable_p2p", DisableP2P);
  writeOptionalBoolField(out, "enable_kcp_proxy", EnableKCPProxy);
  writeOptionalBoolField(out, "disable_kcp_input", DisableKCPInput);
  writeOptionalBoolField(out, "enable_quic_proxy", EnableQUICProxy);
  writeOptionalBoolField(out, "disable_quic_input", DisableQUICInput);
  if (MTU > 0) out.append("mtu = ").append(std::to_string(MTU)).append("\n");
  if (!TLDDNSZone.empty()) writeTOMLStringField(out, "tld_dns_zone", TLDDNSZone);
  return out;
}

// ---- required flags ----

bool isTOMLSection(std::string_view line) {
  if (!line.starts_with('[')) return false;
  size_t close;
  size_t width;
  if (line.starts_with("[[")) {
    close = line.find("]]");
    width = 2;
  } else {
    close = line.find(']');
    width = 1;
  }
  if (close == std::string_view::npos) return false;
  std::string_view rest = text::TrimSpace(line.substr(close + width));
  return rest.empty() || rest.starts_with('#');
}

std::string sectionName(std::string_view line) {
  size_t close = line.find(']');
  std::string_view s = text::TrimSpace(close == std::string_view::npos ? line : line.substr(0, close + 1));
  if (s.starts_with("[["))
    s.remove_prefix(2);
  else if (s.starts_with('['))
    s.remove_prefix(1);
  if (s.ends_with("]]"))
    s.remove_suffix(2);
  else if (s.ends_with(']'))
    s.remove_suffix(1);
  return std::string(StripQuotes(s));
}

std::optional<std::string> flagKey(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(StripQuotes(text::TrimSpace(line.substr(0, eq))));
}

std::string ApplyRequiredFlags(std::string_view toml) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= toml.size();) {
    size_t nl = toml.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(toml.substr(start));
      break;
    }
    lines.emplace_back(toml.substr(start, nl - start));
    start = nl + 1;
  }
  std::vector<std::string> out;
  out.reserve(lines.size() + 4);
  std::optional<std::string> section;
  bool seen[std::size(kRequiredFlags)] = {};
  bool metFlags = false;
  auto appendMissing = [&] {
    for (size_t i = 0; i < std::size(kRequiredFlags); ++i)
      if (!seen[i]) out.push_back(std::string(kRequiredFlags[i].key) + " = " + std::string(kRequiredFlags[i].value));
    std::fill(std::begin(seen), std::end(seen), false);
  };
  for (auto& line : lines) {
    std::string_view trimmed = text::TrimSpace(line);
    if (isTOMLSection(trimmed)) {
      if (section == "flags") appendMissing();
      section = sectionName(trimmed);
      if (*section == "flags") metFlags = true;
      out.push_back(std::move(line));
      continue;
    }
    if (section == "flags") {
      if (auto key = flagKey(line)) {
        bool replaced = false;
        for (size_t i = 0; i < std::size(kRequiredFlags); ++i) {
          if (*key != kRequiredFlags[i].key) continue;
          out.push_back(std::string(kRequiredFlags[i].key) + " = " + std::string(kRequiredFlags[i].value));
          seen[i] = true;
          replaced = true;
          break;
        }
        if (replaced) continue;
      }
    }
    out.push_back(std::move(line));
  }
  if (section == "flags") appendMissing();
  if (!metFlags) {
    if (!out.empty() && !text::TrimSpace(out.back()).empty()) out.emplace_back();
    out.emplace_back("[flags]");
    std::fill(std::begin(seen), std::end(seen), false);
    appendMissing();
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  std::string result(text::TrimSpace(joined));
  result += '\n';
  return result;
}

}  // namespace zarvo::easytier
