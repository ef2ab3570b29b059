/*
 * Parses the text messages the server sends over the TLS control channel: push replies, pending
 * authentication, failures and shutdown notices. Text collects in a size-limited buffer and is cut
 * at zero bytes; controlMessageError looks for messages that end the session, while takePushReply
 * gathers options and reports whether the reply is complete. Partial replies and notices are
 * combined by mergePushReply, with the newer one taking precedence. Many results are views into
 * the caller's buffer, so they hold only while that buffer is unchanged. Strings that may carry
 * credentials are wiped when a PushReply is destroyed.
 */
#include "engine/transport/openvpn/push.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "engine/common/text/encoding.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"
#include "engine/transport/openvpn/data.h"

namespace zarvo::openvpn {

namespace {

using std::chrono::seconds;

constexpr seconds kAuthPendingDefault{60};
// In seconds, so a server can ask for a wait of at most 30 minutes.
constexpr uint64_t kAuthPendingMax = 1800;

// OPENSSL_cleanse is used because a plain memset before the string is freed may be optimised away.
// The string keeps its length and holds zeros afterwards.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece.
// Callers skip the blanks.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

template <class T>
void AppendMissing(std::vector<T>& to, const std::vector<T>& from) {
  for (const T& v : from)
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
}

// Both tests are needed: "timeout 0" is still a notice although its duration is zero, so the flag
// has to count by itself.
bool HasNotice(const PushReply& r) { return r.hasAuthPending || r.AuthPendingTimeout.count() != 0; }

// Options that fail the whole reply return an error; the others set what
// they carry or are skipped.
Result<void> ApplyOption(PushReply& r, const std::vector<std::string_view>& f) {
  const std::string_view name = f[0];
  const size_t n = f.size();
  if (name == "route" && n >= 3) {
    // A route that does not parse is skipped, whereas a bad tunnel address below fails the reply.
    if (auto p = parseIPv4Route(f[1], f[2])) r.Routes.push_back(*p);
  } else if (name == "route-ipv6" && n >= 2) {
    if (auto p = netip::ParsePrefix(f[1])) r.Routes.push_back(*p);
  } else if (name == "ifconfig" && n >= 3) {
    auto p = parseIPv4Ifconfig(f[1], f[2]);
    if (!p) return Fail(p.error());
    r.Prefixes.push_back(*p);
  } else if (name == "ifconfig-ipv6" && n >= 2) {
    auto p = netip::ParsePrefix(f[1]);
    if (!p) return Fail(Errorf("parse pushed ipv6 address {}: {}", text::Quote(f[1]), p.error()));
    r.Prefixes.push_back(*p);
  } else if (name == "dhcp-option" && n >= 3 && f[1] == "DNS") {
    if (auto a = netip::ParseAddr(f[2])) r.DNS.push_back(*a);
  } else if (name == "peer-id" && n >= 2) {
    // The peer id is limited to 24 bits, so 16777215 is the largest accepted value.
    auto v = text::ParseUint(f[1], 10, 24);
    if (!v) return Fail(Errorf("parse pushed peer-id {}: {}", text::Quote(f[1]), v.error()));
    r.PeerID = static_cast<uint32_t>(*v);
  } else if (name == "cipher" && n >= 2) {
    r.Cipher = std::string(text::TrimSpace(f[1]));
  } else if ((name == "data-ciphers" || name == "ncp-ciphers") && n >= 2) {
    for (std::string_view c : Split(f[1], ':'))
      if (c = text::TrimSpace(c); !c.empty()) r.DataCiphers.emplace_back(c);
  } else if (name == "auth-token" && n >= 2) {
    r.AuthTokenPass = std::string(text::TrimSpace(f[1]));
  } else if (name == "auth-token-user" && n >= 2) {
    auto u = decodeAuthTokenUser(f[1]);
    if (!u) return Fail(Errorf("decode auth-token-user: {}", u.error()));
    r.AuthTokenUser = std::move(*u);
  } else if (name == "block-ipv6") {
    r.BlockIPv6 = true;
  } else if (name == "redirect-gateway") {
    r.Redirect = true;
  } else if (name == "push-continuation") {
    if (n != 2) return Fail(Error("invalid push-continuation"));
    auto v = text::Atoi(f[1]);
    // 2 means that more replies follow; takePushReply tests for exactly that value.
    if (!v || *v < 0 || *v > 2) return Fail(Errorf("invalid push-continuation {}", text::Quote(f[1])));
    r.PushContinuation = static_cast<int>(*v);
  }
  return {};
}

}  // namespace

// Raw is wiped as well, since it holds the full message text, including a pushed token.
PushReply::~PushReply() {
  Wipe(Raw);
  Wipe(AuthTokenUser);
  Wipe(AuthTokenPass);
}

// A message counts only once its zero byte has arrived. "A\0B\0C" gives the messages "A" and "B"
// and leaves "C" in Rest, to be completed by later data. The results point into buf.
ControlMessages splitControlMessages(std::string_view buf) {
  ControlMessages out;
  for (size_t i; (i = buf.find('\0')) != std::string_view::npos; buf.remove_prefix(i + 1))
    out.Messages.push_back(buf.substr(0, i));
  out.Rest = buf;
  return out;
}

const Error& ErrAuthFailed() {
  static const Error e("openvpn authentication failed");
  return e;
}

const Error& ErrServerTerminated() {
  static const Error e("openvpn server terminated the control session");
  return e;
}

namespace {

bool IsAuthFailed(std::string_view msg) { return msg.starts_with("AUTH_FAILED"); }

std::optional<std::string_view> FirstAuthFailed(const ControlMessages& m) {
  for (std::string_view msg : m.Messages)
    if (IsAuthFailed(msg)) return msg;
  return std::nullopt;
}

}  // namespace

// True only for a terminated message; a failure text still waiting for its zero byte is not
// reported yet.
bool authFailedMsg(std::string_view buf) { return FirstAuthFailed(splitControlMessages(buf)).has_value(); }

Error authFailedError(std::string_view buf) {
  const auto msg = FirstAuthFailed(splitControlMessages(buf));
  if (!msg) return ErrAuthFailed();
  return Errorf("{}: {}", ErrAuthFailed(), text::TrimSpace(*msg));
}

// An authentication failure wins even when it comes after another message, so "RESTART" followed
// by "AUTH_FAILED" reports the failed login. Otherwise the first message that ends the session or
// cannot be parsed decides. Push replies are parsed here just for their errors and the result is
// discarded.
std::optional<Error> controlMessageError(std::string_view buf) {
  const ControlMessages m = splitControlMessages(buf);
  if (FirstAuthFailed(m)) return authFailedError(buf);
  for (std::string_view msg : m.Messages) {
    if (msg.starts_with("RESTART") || msg.starts_with("HALT") || msg.starts_with("EXIT"))
      return Errorf("{}: {}", ErrServerTerminated(), text::TrimSpace(msg));
    if (msg.starts_with("PUSH_REPLY"))
      if (auto r = parsePushReplyInner(msg); !r) return Errorf("invalid openvpn push reply: {}", r.error());
  }
  return std::nullopt;
}

// Combines the notices and replies found in buf. A push reply that does not parse is passed over
// here; controlMessageError reports it for the same buffer.
TakenPush takePushReply(std::string_view buf) {
  const ControlMessages m = splitControlMessages(buf);
  TakenPush out;
  out.Rest = m.Rest;
  if (m.Messages.empty()) return out;
  // Options are not handed out next to a login failure, so Reply stays empty and Complete false.
  if (FirstAuthFailed(m)) return out;
  bool taken = false, lastContinues = false;
  for (std::string_view msg : m.Messages) {
    if (msg.starts_with("AUTH_PENDING")) {
      if (auto r = parseAuthPendingTimeout(msg)) out.Reply = mergePushReply(std::move(out.Reply), std::move(*r));
    } else if (msg.starts_with("PUSH_REPLY")) {
      if (auto r = parsePushReplyInner(msg)) {
        // The last parsed reply decides: one with continuation 2 followed by one with 1 is
        // complete, the reverse is not.
        lastContinues = r->PushContinuation == 2;
        taken = true;
        out.Reply = mergePushReply(std::move(out.Reply), std::move(*r));
      }
    }
  }
  // A pending notice alone sets Reply but not Complete, so Reply being present does not mean that
  // options have arrived.
  out.Complete = taken && !lastContinues;
  return out;
}

// "PUSH_REPLY,peer-id 3,,block-ipv6" gives "peer-id 3" and "block-ipv6". The keyword is dropped
// only as the first piece.
std::vector<std::string_view> splitPushOptions(std::string_view msg) {
  std::vector<std::string_view> parts = Split(msg, ','), out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 && parts[0] == "PUSH_REPLY") continue;
    if (std::string_view p = text::TrimSpace(parts[i]); !p.empty()) out.push_back(p);
  }
  return out;
}

Result<PushReply> parsePushReplyInner(std::string_view msg) {
  while (!msg.empty() && msg.back() == '\0') msg.remove_suffix(1);
  if (!msg.starts_with("PUSH_REPLY")) return Fail(Errorf("unexpected openvpn push message {}", text::Quote(msg)));
  PushReply r;
  r.Raw = std::string(msg);
  r.HasPushReply = true;
  for (std::string_view opt : splitPushOptions(msg)) {
    const std::vector<std::string_view> f = text::Fields(opt);
    if (f.empty()) continue;
    // One failing option discards the options already collected from this message.
    if (auto ok = ApplyOption(r, f); !ok) return Fail(ok.error());
  }
  return r;
}

MaskSize ipv4MaskSize(const netip::Addr& mask) {
  const auto b = mask.As4();
  const uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  MaskSize m{0, true};
  bool zero = false;
  for (int i = 31; i >= 0; --i) {
    if (v >> i & 1) {
      if (zero) m.Contiguous = false;
      ++m.Bits;
    } else {
      zero = true;
    }
  }
  return m;
}

namespace {

struct V4Pair {
  netip::Addr Addr, Mask;
};

// Shared by ifconfig and route. The callers pass the wording, so an error names the option it came
// from.
Result<V4Pair> ParseV4Pair(std::string_view addr, std::string_view mask, std::string_view addrWhat,
                           std::string_view maskWhat, std::string_view notV4) {
  auto a = netip::ParseAddr(addr);
  if (!a) return Fail(Errorf("{} {}: {}", addrWhat, text::Quote(addr), a.error()));
  auto m = netip::ParseAddr(mask);
  if (!m) return Fail(Errorf("{} {}: {}", maskWhat, text::Quote(mask), m.error()));
  if (!a->Is4() || !m->Is4()) return Fail(Error(std::string(notV4)));
  return V4Pair{*a, *m};
}

}  // namespace

Result<netip::Prefix> parseIPv4Ifconfig(std::string_view addr, std::string_view mask) {
  auto p = ParseV4Pair(addr, mask, "parse pushed ipv4 address", "parse pushed ipv4 mask",
                       "openvpn ifconfig requires ipv4 address and mask");
  if (!p) return Fail(p.error());
  // A mask that is not one is the peer's address of a point-to-point link.
  const MaskSize m = ipv4MaskSize(p->Mask);
  return netip::Prefix(p->Addr, m.Contiguous ? m.Bits : 32);
}

Result<netip::Prefix> parseIPv4Route(std::string_view network, std::string_view mask) {
  auto p = ParseV4Pair(network, mask, "parse route network", "parse route mask",
                       "openvpn route requires ipv4 address and mask");
  if (!p) return Fail(p.error());
  const MaskSize m = ipv4MaskSize(p->Mask);
  // A route has no point-to-point reading, so a mask with gaps is an error; ApplyOption then drops
  // just this route.
  if (!m.Contiguous) return Fail(Errorf("invalid route mask {}", text::Quote(mask)));
  return netip::Prefix(p->Addr, m.Bits);
}

// Accepts base64 with padding, then without. When both attempts fail, the error is that of the
// unpadded one.
Result<std::string> decodeBase64Auth(std::string_view s) {
  if (auto d = text::StdEncoding.DecodeString(s)) return d;
  return text::RawStdEncoding.DecodeString(s);
}

Result<std::string> decodeAuthTokenUser(std::string_view s) { return decodeBase64Auth(text::TrimSpace(s)); }

// "AUTH_PENDING,timeout 120" gives 120 seconds, no timeout gives 60, and 5000 is cut to 1800.
// Items of another form are ignored, and the last usable timeout wins.
Result<PushReply> parseAuthPendingTimeout(std::string_view msg) {
  if (!msg.starts_with("AUTH_PENDING")) return Fail(Error("not an auth pending message"));
  PushReply r;
  r.AuthPendingTimeout = kAuthPendingDefault;
  r.hasAuthPending = true;
  std::string_view rest = msg.substr(std::string_view("AUTH_PENDING").size());
  if (rest.starts_with(',')) rest.remove_prefix(1);
  for (std::string_view item : Split(rest, ',')) {
    const std::vector<std::string_view> f = text::Fields(item);
    if (f.size() != 2 || f[0] != "timeout") continue;
    auto v = text::ParseUint(f[1], 10, 64);
    if (v)
      r.AuthPendingTimeout = seconds(std::min(*v, kAuthPendingMax));
    else if (Is(v.error(), text::ErrRange()))
      r.AuthPendingTimeout = seconds(kAuthPendingMax);
  }
  return r;
}

// Builds the result in update, so its Raw and non-empty strings win and base fills the gaps. When
// one side is missing, the other is returned as it is.
std::optional<PushReply> mergePushReply(std::optional<PushReply> base, std::optional<PushReply> update) {
  if (!update) return base;
  if (!base) return update;
  PushReply& u = *update;
  const PushReply& b = *base;
  // Entries of base come first, then the new ones: [A, B] merged with [B, C] gives [A, B, C].
  const auto mergeList = [](auto& to, const auto& from) {
    auto merged = from;
    AppendMissing(merged, to);
    to = std::move(merged);
  };
  mergeList(u.Prefixes, b.Prefixes);
  mergeList(u.Routes, b.Routes);
  mergeList(u.DNS, b.DNS);
  mergeList(u.DataCiphers, b.DataCiphers);
  if (u.PeerID == kNoPeerID) u.PeerID = b.PeerID;
  for (auto [to, from] : {std::pair{&u.Cipher, &b.Cipher}, std::pair{&u.AuthTokenPass, &b.AuthTokenPass},
                          std::pair{&u.AuthTokenUser, &b.AuthTokenUser}})
    if (to->empty()) *to = *from;
  // The three notice fields move together, so a new notice never inherits the deadline of an older
  // one.
  if (!HasNotice(u)) {
    u.AuthPendingTimeout = b.AuthPendingTimeout;
    u.authPendingUntil = b.authPendingUntil;
    u.hasAuthPending = b.hasAuthPending;
  }
  // This must run before HasPushReply is combined below. A pending notice is not a reply and must
  // not overwrite the continuation state of an earlier one.
  if (!u.HasPushReply) u.PushContinuation = b.PushContinuation;
  u.Redirect = u.Redirect || b.Redirect;
  u.BlockIPv6 = u.BlockIPv6 || b.BlockIPv6;
  u.HasPushReply = u.HasPushReply || b.HasPushReply;
  return update;
}

// Fixes the deadline once; later calls leave it alone, so repeated processing does not extend the
// wait. A default time point means unset, both for the stored deadline and for anchor, which then
// falls back to now.
void anchorAuthPendingDeadline(PushReply& r, std::chrono::steady_clock::time_point anchor,
                               std::chrono::steady_clock::time_point now) {
  if (!HasNotice(r) || r.authPendingUntil != std::chrono::steady_clock::time_point{}) return;
  const auto from = anchor == std::chrono::steady_clock::time_point{} ? now : anchor;
  r.authPendingUntil = from + r.AuthPendingTimeout;
}

namespace {
Error BufferTooLarge() { return Errorf("openvpn TLS control buffer exceeds {} bytes", kMaxTLSControlBuffer); }
}  // namespace

Result<void> appendTLSControl(std::string& buf, std::string_view data) {
  // The first test keeps the unsigned subtraction from wrapping. Filling the buffer exactly to the
  // limit is allowed, and on failure buf is unchanged.
  if (buf.size() > kMaxTLSControlBuffer || data.size() > kMaxTLSControlBuffer - buf.size())
    return Fail(BufferTooLarge());
  // May move the storage, which invalidates views that splitControlMessages returned for this
  // buffer.
  buf.append(data);
  return {};
}

Result<void> checkTLSControlBuffer(std::string_view buf) {
  if (buf.size() > kMaxTLSControlBuffer) return Fail(BufferTooLarge());
  return {};
}

// Without a pushed token both credentials stay as they are, even if a user name was pushed. With
// one, the old password is wiped before assignment, since assigning could free or partly keep its
// bytes. The user name changes only if the server sent one.
void takeOverAuthToken(const PushReply& r, std::string& user, std::string& pass) {
  if (r.AuthTokenPass.empty()) return;
  Wipe(pass);
  pass = r.AuthTokenPass;
  if (!r.AuthTokenUser.empty()) user = r.AuthTokenUser;
}

}  // namespace zarvo::openvpn
