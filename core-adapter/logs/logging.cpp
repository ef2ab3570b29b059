#include "core-adapter/logs/logging.h"

#include <re2/re2.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/common/observable/chan.h"
#include "engine/common/url/url.h"
#include "engine/log/log.h"

namespace zarvo::coreadapter::logs {

namespace {

constexpr size_t kRedactMax = 8000;

RE2::Options CompileOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// The patterns are made once and never destroyed: threads still logging
// while the process exits must not meet them torn down.
const RE2& URLPattern() {
  static const RE2& re = *new RE2(R"re((?i)[a-z][a-z0-9+.-]*://[^\s"'<>]+)re", CompileOptions());
  return re;
}

const RE2& SecretPattern() {
  static const RE2& re = *new RE2(
      R"re((?i)\b(authorization|password|passwd|token|secret|uuid|client-key)([[:space:]]*[:=][[:space:]]*)(?:(?:bearer|basic)[ \t]+)?(?:"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|[^,;[:space:]]+))re",
      CompileOptions());
  return re;
}

const RE2& SubscriptionPathPattern() {
  static const RE2& re = *new RE2(R"re((?i)(/(?:subscription|subscribe|sub|client/subscribe|s)/)[^/?#]+)re",
                      CompileOptions());
  return re;
}

// Length of the valid UTF-8 sequence at s[i], 0 when the byte starts none
// (the rules of Go's decoder: no overlong forms, no surrogates, nothing past
// U+10FFFF).
size_t ValidRuneLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// RE2 lets no invalid UTF-8 byte match a negated class, where the engine's
// other half reads such a byte as U+FFFD and lets it match: a secret holding
// one would be masked only up to it. The patterns run over a copy of the
// same length in which every such byte is DEL, which every class here
// treats as it treats U+FFFD; replacements take their bytes from the text.
// Valid text is matched as it is.
std::string_view MatchView(std::string_view s, std::string& copy) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = ValidRuneLen(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  copy.assign(s);
  while (i < s.size()) {
    size_t n = ValidRuneLen(s, i);
    if (n == 0) {
      copy[i] = '\x7f';
      n = 1;
    }
    i += n;
  }
  return copy;
}

// Replaces every match of re in text by what emit appends; emit gets the
// text of each group (the whole match first) taken from text itself.
template <class Emit>
std::string ReplaceEach(const RE2& re, std::string_view text, Emit emit) {
  std::string copy;
  const std::string_view probe = MatchView(text, copy);
  const re2::StringPiece input(probe.data(), probe.size());
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, 4> m;
  std::array<std::string_view, 4> g;
  std::string out;
  size_t last = 0;
  size_t pos = 0;
  while (pos <= probe.size() &&
         re.Match(input, pos, probe.size(), RE2::UNANCHORED, m.data(), groups)) {
    const size_t begin = static_cast<size_t>(m[0].data() - probe.data());
    const size_t end = begin + m[0].size();
    for (int k = 0; k < groups; k++) {
      g[k] = m[k].data() == nullptr
                 ? std::string_view()
                 : text.substr(static_cast<size_t>(m[k].data() - probe.data()), m[k].size());
    }
    out.append(text.substr(last, begin - last));
    emit(out, g);
    last = end;
    pos = end > begin ? end : end + 1;
  }
  if (last == 0) return std::string(text);
  out.append(text.substr(last));
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the secret pattern can match at all: one of its keys occurs,
// letter case aside. The pattern's case folding also takes the Kelvin sign
// for k and the long s for s; text holding either goes to the pattern.
bool MayHoldSecretKey(std::string_view text) {
  if (text.find("\xe2\x84\xaa") != std::string_view::npos ||
      text.find("\xc5\xbf") != std::string_view::npos)
    return true;
  static constexpr std::array<std::string_view, 7> kKeys{
      "authorization", "password", "passwd", "token", "secret", "uuid", "client-key"};
  for (size_t i = 0; i < text.size(); i++) {
    const char c = Lower(text[i]);
    if (c != 'a' && c != 'p' && c != 't' && c != 's' && c != 'u' && c != 'c') continue;
    for (std::string_view key : kKeys) {
      if (key[0] != c || text.size() - i < key.size()) continue;
      size_t k = 1;
      while (k < key.size() && Lower(text[i + k]) == key[k]) k++;
      if (k == key.size()) return true;
    }
  }
  return false;
}

bool SanitizedScheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 7> kSchemes{"http", "https", "h3",  "quic",
                                                            "tcp",  "tls",   "udp"};
  for (std::string_view s : kSchemes)
    if (s == scheme) return true;
  return false;
}

bool SecretParameter(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames{
      "key",    "sig",      "auth",     "token",     "apikey",       "passwd",
      "secret", "api_key",  "password", "signature", "access_token", "refresh_token"};
  std::string low(name);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view s : kNames)
    if (s == low) return true;
  return false;
}

std::string SanitizeURL(std::string_view match) {
  auto parsed = url::Parse(match);
  if (!parsed || parsed->Hostname().empty()) {
    return std::string(match.substr(0, match.find("://"))) + "://";
  }
  url::URL& u = *parsed;
  if (!SanitizedScheme(u.scheme)) return u.scheme + "://";
  u.user.reset();
  u.fragment.clear();
  u.raw_fragment.clear();
  const std::string path = u.EscapedPath();
  re2::StringPiece group;
  const RE2& sub = SubscriptionPathPattern();
  std::string copy;
  const std::string_view probe = MatchView(path, copy);
  if (RE2::PartialMatch(re2::StringPiece(probe.data(), probe.size()), sub, &group)) {
    const size_t end = static_cast<size_t>(group.data() - probe.data()) + group.size();
    return u.scheme + "://" + u.host + path.substr(0, end);
  }
  url::Values q = u.Query();
  std::vector<std::string> secret;
  for (const auto& [name, values] : q.map())
    if (SecretParameter(name)) secret.push_back(name);
  if (!secret.empty()) {
    for (const std::string& name : secret) q.Del(name);
    u.raw_query = q.Encode();
  }
  return u.String();
}

}  // namespace

std::string redactLog(std::string_view text) {
  if (text.size() > kRedactMax) text = text.substr(0, kRedactMax);
  // The patterns run only where they can match: a URL needs "://", a
  // secret value one of the keys.
  std::string urls = text.find("://") == std::string_view::npos
                         ? std::string(text)
                         : ReplaceEach(URLPattern(), text, [](std::string& out, const auto& g) {
                             out += SanitizeURL(g[0]);
                           });
  if (!MayHoldSecretKey(urls)) return urls;
  return ReplaceEach(SecretPattern(), urls, [](std::string& out, const auto& g) {
    out.append(g[1]).append(g[2]).append("***");
  });
}

struct LogPump::Impl {
  log::Subscription sub;
  std::mutex mu;
  std::shared_ptr<LogPumpTarget> target;  // guarded by mu
  std::thread thread;
  std::once_flag closed;

  std::shared_ptr<LogPumpTarget> Target() {
    std::lock_guard lk(mu);
    return target;
  }

  void Run() {
    while (std::optional<log::Event> ev = sub->Receive()) {
      std::shared_ptr<LogPumpTarget> t = Target();
      if (!t) continue;
      const std::string_view payload = ev->Payload;
      if (ev->LogLevel == log::LogLevel::Info &&
          (payload.starts_with("[TCP] ") || payload.starts_with("[UDP] "))) {
        t->scheduleRequestObservation();
      }
      if (payload.starts_with("[DNS] ")) {
        t->observeDNSTransport(payload, std::chrono::system_clock::now());
      }
      if (static_cast<int64_t>(ev->LogLevel) < t->logMinimum()) continue;
      t->appendLog(ev->Type(), payload);
    }
  }
};

LogPump::LogPump(log::Logger& source) : impl_(std::make_unique<Impl>()) {
  impl_->sub = source.Subscribe();
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

LogPump::~LogPump() { close(); }

void LogPump::close() {
  std::call_once(impl_->closed, [this] {
    impl_->sub->Close();
    impl_->thread.join();
  });
}

void LogPump::install(std::shared_ptr<LogPumpTarget> target) {
  std::lock_guard lk(impl_->mu);
  impl_->target = std::move(target);
}

bool LogPump::delivers(const LogPumpTarget* target) const {
  std::lock_guard lk(impl_->mu);
  return impl_->target.get() == target;
}

namespace {

// The process's pump, once installLogPump has made it. Never destroyed: it
// reads the engine's log for the life of the process.
std::atomic<LogPump*> processPump{nullptr};

}  // namespace

void installLogPump(std::shared_ptr<LogPumpTarget> target) {
  static LogPump* const pump = [] {
    auto* p = new LogPump(log::Default());
    processPump.store(p, std::memory_order_release);
    return p;
  }();
  pump->install(std::move(target));
}

bool isLogPumpTarget(const LogPumpTarget* target) {
  const LogPump* p = processPump.load(std::memory_order_acquire);
  return p && target && p->delivers(target);
}

void closeLogPump() {
  LogPump* p = processPump.exchange(nullptr, std::memory_order_acq_rel);
  if (!p) return;
  // What the engine logged is first moved on to the pump's queue; closing
  // the pump then delivers that queue before it stops.
  (void)log::Default().Flush(std::chrono::seconds(5));
  p->close();
}

}  // namespace zarvo::coreadapter::logs
