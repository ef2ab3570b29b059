/*
 * Keeps the shared CA pool and turns an Option into a TLS configuration that uses it. A single
 * CAState, reached through State(), holds the pool, the switches and the built-in list; the
 * functions outside it take its mutex, while its own methods rely on the caller holding it.
 * GetTLSConfig sets clock and roots first, because the verifiers take them over, then installs a
 * pin or name check as VerifyConnection, and last the client certificate.
 */
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "lib/tls/ssl/conn.h"
#include "engine/component/ca/ca.h"
#include "platform/platform.h"

namespace zarvo::ca {

const char* BuiltinCAData();  // builtin.cpp

namespace {

// The mutex is not recursive, so a method here that locked it would block on its own caller. The
// pool stays null until something first needs it.
struct CAState {
  std::mutex mu;  // the CA lock
  ssl::CertPoolPtr pool;
  bool switches_read = false;
  bool disable_embed = false;
  bool disable_system = false;
  std::optional<std::string> builtin_override;

  // The environment is read once, at the first build; later changes to it have no effect.
  void ReadSwitches() {
    if (switches_read) return;
    switches_read = true;
    disable_embed = detail::ParseSwitch(platform::GetEnv("DISABLE_EMBED_CA").value_or(""));
    disable_system = detail::ParseSwitch(platform::GetEnv("DISABLE_SYSTEM_CA").value_or(""));
    // Windows before 10 lacks roots that many sites need; with a built-in
    // list compiled in, that list alone is used there.
    // (The Windows version is recorded by the engine's feature flags.)
  }

  // An override that is set but empty means no list at all, unlike an absent one, which falls back
  // to the compiled-in text. The view is good only until the override is replaced.
  std::string_view Builtin() const {
    if (builtin_override) return *builtin_override;
    return BuiltinCAData();
  }

  // Returns a new pool and leaves storing it to the caller. With both switches on it has no
  // certificates.
  ssl::CertPoolPtr Build() {
    ReadSwitches();
    auto p = std::make_shared<ssl::CertPool>();
    if (!disable_system)
      for (auto& c : ssl::SystemCertPool()->Certs()) p->AddCert(c);
    if (!disable_embed) p->AppendCertsFromPEM(Builtin());
    return p;
  }
};

CAState& State() {
  static CAState s;
  return s;
}

// Compared whole and in exact case before any decoding, to give a helpful message. "Chrome" is not
// caught and fails as hex at its 'h'.
const std::string_view kRefusedPins[] = {"chrome", "firefox", "safari", "ios",    "android",
                                          "edge",   "360",     "qq",     "random", "randomized"};

// Takes digits in pairs and either case, so "0aFF" gives 0x0a and 0xff. An empty text gives no
// bytes and no error.
Result<std::vector<uint8_t>> HexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      return Fail(Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(bad), bad)));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // One digit is left over. If it is no hex digit, that is reported in preference to the odd
  // length: "0ag" names the 'g', "0aF" the length.
  if (s.size() % 2 == 1) {
    if (val(s[i]) < 0)
      return Fail(Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(s[i]), s[i])));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

ssl::CertPoolPtr ZeroTrustPool() {
  // Made once, from the built-in list alone; none when the list is empty.
  static const ssl::CertPoolPtr pool = [] {
    std::string pem;
    {
      // The text is copied under the lock because the view could dangle once the override changes.
      // The caller must not hold the lock itself.
      std::lock_guard lk(State().mu);
      pem = std::string(State().Builtin());
    }
    auto p = std::make_shared<ssl::CertPool>();
    if (!p->AppendCertsFromPEM(pem)) return ssl::CertPoolPtr();
    return p;
  }();
  return pool;
}

}  // namespace

namespace detail {
// Other spellings, such as "yes" or "tRUE", count as off, and so does an empty value.
bool ParseSwitch(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}
void SetSwitchesForTesting(bool disableEmbed, bool disableSystem) {
  std::lock_guard lk(State().mu);
  // Marked as read so that the next build does not overwrite these values from the environment.
  State().switches_read = true;
  State().disable_embed = disableEmbed;
  State().disable_system = disableSystem;
}
void SetBuiltinCAForTesting(std::string pem) {
  std::lock_guard lk(State().mu);
  State().builtin_override = std::move(pem);
}
}  // namespace detail

std::string_view BuiltinCAPEM() {
  std::lock_guard lk(State().mu);
  return State().Builtin();
}

// Built on first use; until the next reset every caller gets the same object, the one
// AddCertificate adds to.
ssl::CertPoolPtr GetCertPool() {
  std::lock_guard lk(State().mu);
  if (!State().pool) State().pool = State().Build();
  return State().pool;
}

Result<void> AddCertificate(std::string_view certificate) {
  std::lock_guard lk(State().mu);
  if (certificate.empty()) return Fail(Error("certificate is empty"));
  if (!State().pool) State().pool = State().Build();
  // PEM is tried first; only a text that yields no certificate that way is parsed as DER.
  if (State().pool->AppendCertsFromPEM(certificate)) return {};
  auto der = ssl::X509Cert::ParseDER(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(certificate.data()), certificate.size()));
  if (!der) return Fail(Error("add certificate failed"));
  State().pool->AddCert(*der);
  return {};
}

void ResetCertificate() {
  std::lock_guard lk(State().mu);
  // A new object takes the place of the old one, which is not emptied, since existing
  // configurations may still hold it.
  State().pool = State().Build();
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, ssl::TimeFunc time) {
  if (std::find(std::begin(kRefusedPins), std::end(kRefusedPins), fingerprint) != std::end(kRefusedPins))
    return Fail(Error("`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
                      "fingerprint, use `client-fingerprint`"));
  std::string pin(fingerprint);
  // Colons go first, so "AB:CD" and "ABCD" are the same pin. Spaces are dropped only at the ends.
  pin.erase(std::remove(pin.begin(), pin.end(), ':'), pin.end());
  auto decoded = HexDecode(TrimSpace(pin));
  if (!decoded) return Fail(Errorf("fingerprint string decode error: {}", decoded.error()));
  // 32 bytes, that is 64 hex digits, the size of a SHA-256 digest.
  if (decoded->size() != 32) return Fail(Error("fingerprint string length error,need sha256 fingerprint"));
  std::array<uint8_t, 32> want{};
  std::copy(decoded->begin(), decoded->end(), want.begin());
  return FingerprintVerifier([want, time](const std::vector<ssl::X509CertPtr>& certs,
                                          std::string_view name) -> Result<void> {
    // The first certificate with the pinned digest decides. An empty list falls through to the
    // mismatch error.
    for (size_t i = 0; i < certs.size(); ++i) {
      if (ssl::Sha256(certs[i]->Raw()) != want) continue;
      // The pinned leaf itself is trusted as it is.
      if (i == 0) return {};
      // A pinned issuer: the leaf must chain to it and be valid for the
      // name at the engine's time.
      ssl::VerifyOptions o;
      o.Roots = std::make_shared<ssl::CertPool>();
      o.Roots->AddCert(certs[i]);
      // Takes the certificates after the leaf up to the pinned one. With the pin on the third of
      // four, i is 2 and certs[1] and certs[2] are passed; the fourth is left out.
      o.Intermediates.assign(certs.begin() + 1, certs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      o.DNSName = std::string(name);
      if (time) o.CurrentTime = time();
      auto r = ssl::Verify(*certs[0], o);
      if (!r) return Fail(r.error());
      return {};
    }
    return Fail(Error("certificate fingerprints do not match"));
  });
}

NameVerifier NewNameCertVerifier(ssl::CertPoolPtr roots, std::string name, ssl::TimeFunc time) {
  return [roots = std::move(roots), name = std::move(name),
          time = std::move(time)](const std::vector<ssl::X509CertPtr>& certs) -> Result<void> {
    // Needed before the lines below, which use certs[0] and begin() + 1.
    if (certs.empty()) return Fail(Error("tls: no peer certificates"));
    ssl::VerifyOptions o;
    o.Roots = roots ? roots : ssl::SystemCertPool();
    o.Intermediates.assign(certs.begin() + 1, certs.end());
    o.DNSName = name;
    if (time) o.CurrentTime = time();
    auto r = ssl::Verify(*certs[0], o);
    if (!r) return Fail(r.error());
    return {};
  };
}

// A given TLSConfig is changed in place from the start, so after an error it may already hold the
// new clock and roots.
Result<ssl::ConfigPtr> GetTLSConfig(Option opt) {
  ssl::ConfigPtr cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<ssl::Config>();
  constant::ClockPtr time = opt.Clock ? opt.Clock : constant::EngineClock();
  // Asks the clock at each check instead of fixing a time now, so long-lived configurations follow
  // its corrections.
  ssl::TimeFunc clock = [time] { return time->Now(); };
  cfg->Time = clock;
  if (opt.ZeroTrust) cfg->RootCAs = ZeroTrustPool();
  else cfg->RootCAs = GetCertPool();

  // A fingerprint takes precedence. NameCertVerify then only replaces the server name handed to
  // the pin check, where it matters when an issuer is pinned and not the leaf.
  if (!opt.Fingerprint.empty()) {
    auto v = NewFingerprintVerifier(opt.Fingerprint, clock);
    if (!v) return Fail(v.error());
    std::string name_override = opt.NameCertVerify;
    cfg->VerifyConnection = [v = *v, name_override](const ssl::ConnectionState& st) -> Result<void> {
      return v(st.PeerCertificates, name_override.empty() ? st.ServerName : name_override);
    };
    // The standard check would refuse a pinned self-signed leaf, so it is turned off and the
    // callback set above decides. The two settings belong together.
    cfg->InsecureSkipVerify = true;
  } else if (!opt.NameCertVerify.empty()) {
    auto v = NewNameCertVerifier(cfg->RootCAs, opt.NameCertVerify, clock);
    cfg->VerifyConnection = [v](const ssl::ConnectionState& st) { return v(st.PeerCertificates); };
    cfg->InsecureSkipVerify = true;
  }

  // One text is enough to get here. The loader generates a random pair only when both are empty,
  // which this condition rules out.
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader) return Fail(loader.error());
    // The loader is asked at each request, so a reloaded pair is used without building a new
    // configuration.
    cfg->GetClientCertificate = [l = *loader](const ssl::CertificateRequestInfo&) -> Result<ssl::CertificatePtr> {
      return l();
    };
  }
  return cfg;
}

}  // namespace zarvo::ca
