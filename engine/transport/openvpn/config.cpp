/*
 * Turns a client configuration as written into the canonical form the session runs on, and settles
 * the data cipher once the server has named its own. Prepare rewrites the struct in place: it
 * normalizes the spellings, validates the result, then decodes the control channel key blocks into
 * raw bytes. That order matters because validation compares exact canonical strings.
 * NegotiateCipher later reads the prepared fields without changing them, so a configuration has to
 * go through Prepare before it is shared as const.
 */
#include "engine/transport/openvpn/config.h"

#include <array>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::openvpn {

namespace {

// Canonical upper-case names. The error text in ValidateInstallScriptSubset indexes these entries
// one by one, so adding a cipher means extending that message as well.
constexpr std::array<std::string_view, 7> kCiphers = {
    "AES-128-GCM", "AES-192-GCM", "AES-256-GCM",      "AES-128-CBC",
    "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr std::array<std::string_view, 5> kAuths = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

// What OpenVPN writes around the hexadecimal of a static key, up to the
// key type; the version suffix after it varies.
constexpr std::string_view kStaticKeyBegin = "-----BEGIN OpenVPN Static key";
constexpr std::string_view kStaticKeyEnd = "-----END OpenVPN Static key";
constexpr std::string_view kTLSCryptV2ClientPEM = "OpenVPN tls-crypt-v2 client key";

constexpr size_t kStaticKeySize = 256;

// Whitespace alone counts as absent, so an inline block holding just newlines is treated like a
// missing one.
bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Asks only whether some block decodes; neither its type nor its contents are examined here.
bool HasPEMBlock(std::string_view s) { return !ssl::DecodePEMBlocks(s).empty(); }

Error Fixed(const char* text) { return Error(text); }

}  // namespace

// Folds the IPv4 and client spellings into "udp" or "tcp", with empty meaning "udp". Anything else
// comes back trimmed and lower-cased, so " UDP6 " becomes "udp6" and validation can name it when
// rejecting it.
std::string normalizeProto(std::string_view v) {
  std::string s = text::ToLower(text::TrimSpace(v));
  if (s.empty() || s == "udp" || s == "udp4") return "udp";
  if (s == "tcp" || s == "tcp4" || s == "tcp-client" || s == "tcp4-client") return "tcp";
  return s;
}

// An empty name yields the default, and "AES-CBC", which carries no key size, is read as the
// 128-bit variant. Unknown names pass through in upper case, so the result still needs
// supportedCipher.
std::string normalizeCipher(std::string_view v) {
  std::string s = text::ToUpper(text::TrimSpace(v));
  if (s.empty()) return "AES-128-GCM";
  if (s == "AES-CBC") return "AES-128-CBC";
  return s;
}

std::string normalizeAuth(std::string_view v) {
  std::string s = text::ToUpper(text::TrimSpace(v));
  if (s.empty()) return "SHA256";
  if (s == "SHA-1") return "SHA1";
  return s;
}

std::string normalizeCompLZO(std::string_view v) {
  std::string s = text::ToLower(text::TrimSpace(v));
  if (s == "yes" || s == "adaptive") return "yes";
  return s;
}

// The match is exact and case-sensitive, so callers pass a name that has been through
// normalizeCipher.
bool supportedCipher(std::string_view canonical) {
  for (auto c : kCiphers)
    if (c == canonical) return true;
  return false;
}

// Checks run in sequence and the first failure is returned. Nothing is modified, and "TCP" or
// "sha1" would be refused here, which is why Prepare normalizes first.
Result<void> ValidateInstallScriptSubset(const ClientConfig* c) {
  if (!c) return Fail(Fixed("nil openvpn client config"));
  if (c->RemoteHost.empty() || c->RemotePort == 0)
    return Fail(Fixed("openvpn config requires remote host and port"));
  if (c->Dev != "tun")
    return Fail(text::Errorf("unsupported openvpn dev %q: only dev tun is supported", c->Dev));
  if (c->Proto != "udp" && c->Proto != "tcp")
    return Fail(text::Errorf("unsupported openvpn proto %q: only udp and tcp are supported", c->Proto));
  if (!supportedCipher(c->Cipher))
    return Fail(text::Errorf("unsupported openvpn cipher %q: only %s, %s, %s, %s, %s, %s and %s are supported",
                             c->Cipher, kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4],
                             kCiphers[5], kCiphers[6]));
  bool auth_ok = false;
  for (auto a : kAuths) auth_ok = auth_ok || a == c->Auth;
  if (!auth_ok)
    return Fail(text::Errorf("unsupported openvpn auth %q: only %s, %s, %s, %s and %s are supported", c->Auth,
                             kAuths[0], kAuths[1], kAuths[2], kAuths[3], kAuths[4]));
  // An empty direction is accepted and means that none was configured.
  if (!c->KeyDirection.empty() && c->KeyDirection != "0" && c->KeyDirection != "1")
    return Fail(text::Errorf("unsupported openvpn key-direction %q: only '1' and '0' are supported",
                             c->KeyDirection));
  // At most one of the three control channel key blocks may be present. Prepare relies on this:
  // after validation no more than one of its decoding branches runs.
  const bool tls_auth = !Blank(c->TLSAuth), tls_crypt = !Blank(c->TLSCrypt);
  if (tls_auth && tls_crypt) return Fail(Fixed("openvpn tls-auth and tls-crypt are mutually exclusive"));
  if (!Blank(c->TLSCryptV2) && (tls_auth || tls_crypt))
    return Fail(Fixed("openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt"));
  if (Blank(c->CA)) return Fail(text::Errorf("openvpn config requires inline <%s> block", "ca"));
  if (!HasPEMBlock(c->CA)) return Fail(Fixed("inline <ca> block is not PEM"));
  // Either a complete certificate and key pair or a username is needed. With the pair present the
  // username is not required; half a pair fails even when a username is set.
  const bool cert = !Blank(c->Cert), key = !Blank(c->Key);
  if (cert || key) {
    if (!cert || !key)
      return Fail(Fixed("openvpn cert and key must both be set when using client certificate auth"));
    if (!HasPEMBlock(c->Cert)) return Fail(Fixed("inline <cert> block is not PEM"));
    if (!HasPEMBlock(c->Key)) return Fail(Fixed("inline <key> block is not PEM"));
  } else if (Blank(c->Username)) {
    return Fail(Fixed("openvpn requires either cert+key or username (auth-user-pass)"));
  }
  if (c->PingInterval < Duration::zero()) return Fail(Fixed("openvpn ping interval must be positive"));
  if (c->PingRestart < Duration::zero()) return Fail(Fixed("openvpn ping restart must be positive"));
  if (c->TransitionWindow < Duration::zero())
    return Fail(Fixed("openvpn transition window must be non-negative"));
  return {};
}

// Works in place, so after an error the struct keeps the fields already normalized and should not
// be used for a session.
Result<void> Prepare(ClientConfig* c) {
  if (!c) return Fail(Fixed("nil openvpn client config"));
  c->RemoteHost = std::string(text::TrimSpace(c->RemoteHost));
  c->Proto = normalizeProto(c->Proto);
  if (c->Dev.empty()) c->Dev = "tun";
  c->Dev = text::ToLower(text::TrimSpace(c->Dev));
  c->Cipher = normalizeCipher(c->Cipher);
  c->Auth = normalizeAuth(c->Auth);
  c->CompLZO = normalizeCompLZO(c->CompLZO);
  if (auto r = ValidateInstallScriptSubset(c); !r) return r;
  // The same Blank test as in validation decides what is decoded, so a whitespace-only block
  // leaves its key field untouched.
  if (!Blank(c->TLSAuth)) {
    auto k = DecodeStaticKey(c->TLSAuth);
    if (!k) return Fail(text::Errorf("parse tls-auth key: %w", k.error()));
    c->TLSAuthKey = std::move(*k);
  }
  if (!Blank(c->TLSCrypt)) {
    auto k = DecodeStaticKey(c->TLSCrypt);
    if (!k) return Fail(text::Errorf("parse tls-crypt key: %w", k.error()));
    c->TLSCryptKey = std::move(*k);
  }
  if (!Blank(c->TLSCryptV2)) {
    auto k = DecodeTLSCryptV2ClientKey(c->TLSCryptV2);
    if (!k) return Fail(text::Errorf("parse tls-crypt-v2 client key: %w", k.error()));
    c->TLSCryptV2Key = std::move(k->Key);
    c->TLSCryptV2WrappedKey = std::move(k->WrappedKey);
  }
  return {};
}

// Collects the hexadecimal digits across lines, skipping blank lines, # comments and the BEGIN and
// END markers. The result must be exactly 256 bytes, that is 512 digits, for instance 16 lines of
// 32.
Result<std::vector<uint8_t>> DecodeStaticKey(std::string_view in) {
  std::string hex;
  while (!in.empty()) {
    // A last line without a newline gives npos: substr then takes the whole remainder and the view
    // is emptied, which ends the loop.
    size_t nl = in.find('\n');
    std::string_view line = text::TrimSpace(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line.empty() || line.starts_with("#") || line.starts_with(kStaticKeyBegin) ||
        line.starts_with(kStaticKeyEnd))
      continue;
    hex += line;
  }
  auto raw = text::HexDecode(hex);
  if (!raw) return Fail(raw.error());
  if (raw->size() != kStaticKeySize)
    return Fail(text::Errorf("invalid static key length %d, expected 256 bytes", raw->size()));
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

// Only the first PEM block is considered. Its leading 256 bytes are the client key and the rest is
// the wrapped key, so 600 bytes split into 256 and 344; exactly 256 fails because nothing would
// remain to wrap.
Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view in) {
  auto blocks = ssl::DecodePEMBlocks(in);
  if (blocks.empty() || blocks.front().type != kTLSCryptV2ClientPEM)
    return Fail(Fixed("invalid tls-crypt-v2 client PEM"));
  const auto& b = blocks.front().bytes;
  if (b.size() <= kStaticKeySize) return Fail(Fixed("tls-crypt-v2 client PEM missing wrapped key"));
  TLSCryptV2ClientKey out;
  out.Key.assign(b.begin(), b.begin() + kStaticKeySize);
  out.WrappedKey.assign(b.begin() + kStaticKeySize, b.end());
  return out;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
// from the port separator. The host is expected without brackets.
std::string ClientConfig::RemoteAddress() const {
  if (RemoteHost.find(':') != std::string::npos) return "[" + RemoteHost + "]:" + std::to_string(RemotePort);
  return RemoteHost + ":" + std::to_string(RemotePort);
}

// With nothing from the server, the configured Cipher stands. Otherwise a non-empty DataCiphers
// governs the choice; without it, the server's single cipher is considered before its list.
Result<std::string> ClientConfig::NegotiateCipher(const std::vector<std::string>& server_ciphers,
                                                  std::string_view server_cipher) const {
  if (server_ciphers.empty() && server_cipher.empty()) return Cipher;
  if (!DataCiphers.empty()) {
    std::vector<std::string> candidates = server_ciphers;
    if (candidates.empty()) candidates.emplace_back(server_cipher);
    // The server's order wins because its list is the outer loop: a server offering AES-256-GCM
    // then AES-128-GCM gets AES-256-GCM even if DataCiphers names them the other way round.
    for (const auto& cand : candidates) {
      const std::string c = normalizeCipher(cand);
      for (const auto& mine : DataCiphers)
        if (normalizeCipher(mine) == c) return c;
    }
    if (!FallbackCipher.empty()) return normalizeCipher(FallbackCipher);
    return Fail(text::Errorf("no common data cipher between client %v and server %v", DataCiphers, candidates));
  }
  if (!server_cipher.empty()) {
    const std::string s = normalizeCipher(server_cipher);
    // Agreement with the configured cipher is tested before the fallback, so FallbackCipher
    // matters only when the two sides differ.
    if (s == normalizeCipher(Cipher)) return s;
    if (!FallbackCipher.empty()) return normalizeCipher(FallbackCipher);
    if (supportedCipher(s)) return s;
    return Fail(text::Errorf("server pushed unsupported cipher %q", server_cipher));
  }
  // Entries not in kCiphers are passed over; if none is left, the configured Cipher is kept rather
  // than an error returned.
  for (const auto& entry : server_ciphers) {
    if (!supportedCipher(normalizeCipher(entry))) continue;
    if (!FallbackCipher.empty()) return normalizeCipher(FallbackCipher);
    return normalizeCipher(entry);
  }
  return Cipher;
}

}  // namespace zarvo::openvpn
