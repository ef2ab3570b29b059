#include "engine/log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "engine/common/observable/observable.h"

namespace zarvo::log {

namespace {

const Error& ErrInvalidLevel() {
  static const Error e("invalid log-level");
  return e;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t TmSeconds(const std::tm& t) {
  return DaysFromCivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                       static_cast<unsigned>(t.tm_mday)) *
             86400 +
         t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// 2006-01-02T15:04:05.999999999Z07:00 with exactly nine fractional digits.
std::string Timestamp() {
  // The calendar part and zone are worked out once per second: localtime
  // consults the zone database on every call.
  static std::mutex mu;
  static int64_t cached_secs = INT64_MIN;
  static std::string date, zone;
  const auto now = std::chrono::system_clock::now();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::lock_guard lk(mu);
  if (secs != cached_secs) {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{}, utc{};
    if (const std::tm* l = std::localtime(&t)) local = *l;
    if (const std::tm* u = std::gmtime(&t)) utc = *u;
    const int64_t offset = TmSeconds(local) - TmSeconds(utc);
    if (offset == 0) {
      zone.assign(1, 'Z');  // (a literal here trips a GCC 12 -Wrestrict false alarm)
    } else {
      const int64_t a = offset < 0 ? -offset : offset;
      zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    }
    date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached_secs = secs;
  }
  return fmt::format("{}.{:09}{}", date, frac, zone);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  return std::any_of(s.begin(), s.end(), [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '/' ||
             c == '@' || c == '^' || c == '+');
  });
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // fmt::format rather than format_to into a string: clang (the
          // fuzz build) mangles format_to's buffer instantiation unlike the
          // GCC-built libfmt, so that one would not link there.
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

enum class PrintLevel { Debug, Info, Warning, Error, Fatal };

std::string_view PrintName(PrintLevel l) {
  switch (l) {
    case PrintLevel::Debug:
      return "debug";
    case PrintLevel::Info:
      return "info";
    case PrintLevel::Warning:
      return "warning";
    case PrintLevel::Error:
      return "error";
    case PrintLevel::Fatal:
      return "fatal";
  }
  return "unknown";
}

bool ColorsForced() {
  // Whether standard output is a terminal is not known here; colours are
  // on only when the environment forces them.
  const char* force = std::getenv("CLICOLOR_FORCE");
  return force && *force && std::string_view(force) != "0";
}

}  // namespace

std::string_view String(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Silent:
      return "silent";
  }
  return "unknown";
}

Result<void> UnmarshalText(LogLevel& level, std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int64_t v = 0; v <= 4; ++v) {
    if (String(static_cast<LogLevel>(v)) == lower) {
      level = static_cast<LogLevel>(v);
      return {};
    }
  }
  return Fail(ErrInvalidLevel());
}

Writer StdoutWriter() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

struct Logger::Impl {
  // The log channel queues up to kChannelBuffer events; a sender waits only
  // when it is full, so delivery stays lossless and in one order while a
  // logging coroutine does not pay a thread round trip per line.
  std::shared_ptr<observable::Chan<Event>> channel =
      std::make_shared<observable::Chan<Event>>(kChannelBuffer);
  observable::Observable<Event> source{channel};
  // Events put into the channel, counted together with the put (send_mu),
  // so that a count read by Flush covers every event ahead of it.
  std::mutex send_mu;
  uint64_t published = 0;  // under send_mu

  void Publish(Event ev) {
    std::lock_guard lk(send_mu);
    if (channel->Send(std::move(ev))) ++published;
  }
  // What the subscribers take: null once one takes everything. Replaced
  // whole on Subscribe, read on every message without a lock.
  using WantsList = std::vector<Wants>;
  std::atomic<std::shared_ptr<const WantsList>> wants{std::make_shared<const WantsList>()};
  std::mutex subscribe_mu;  // serialises the replacements of `wants`

  bool Wanted(LogLevel level, std::string_view text) const {
    auto list = wants.load();
    if (!list) return true;
    for (const Wants& w : *list)
      if (w(level, text)) return true;
    return false;
  }
  std::atomic<int64_t> level{static_cast<int64_t>(LogLevel::Info)};

  std::mutex out_mu;                    // serialises the printed lines
  Writer output;                        // under out_mu
  std::atomic<bool> has_output{false};  // whether output is set, read without the lock
  bool colors = false;

  void Print(PrintLevel pl, std::string_view text) {
    if (!has_output.load(std::memory_order_relaxed)) return;
    std::string line;
    line.reserve(text.size() + 80);
    if (colors) {
      int color = 36;
      switch (pl) {
        case PrintLevel::Debug:
          color = 37;
          break;
        case PrintLevel::Info:
          color = 36;
          break;
        case PrintLevel::Warning:
          color = 33;
          break;
        default:
          color = 31;
      }
      std::string upper(PrintName(pl).substr(0, 4));
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      line += fmt::format("\x1b[{}m{}\x1b[0m[{}] ", color, upper, Timestamp());
      line += text;
    } else {
      line += "time=\"";
      line += Timestamp();
      line += "\" level=";
      line += PrintName(pl);
      line += " msg=";
      if (NeedsQuoting(text)) {
        AppendQuoted(line, text);
      } else {
        line += text;
      }
    }
    line += '\n';
    std::lock_guard lk(out_mu);
    if (output) output(line);
  }
};

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->output = std::move(opts.output);
  impl_->has_output = static_cast<bool>(impl_->output);
  impl_->colors = opts.colors;
}

Logger::~Logger() = default;

void Logger::SetLevel(LogLevel level) noexcept {
  impl_->level.store(static_cast<int64_t>(level), std::memory_order_relaxed);
}

LogLevel Logger::Level() const noexcept {
  return static_cast<LogLevel>(impl_->level.load(std::memory_order_relaxed));
}

Subscription Logger::Subscribe(Wants wants) {
  {
    std::lock_guard lk(impl_->subscribe_mu);
    auto old = impl_->wants.load();
    if (!old || !wants) {
      impl_->wants.store(nullptr);
    } else {
      auto next = std::make_shared<Impl::WantsList>(*old);
      next->push_back(wants);
      impl_->wants.store(std::move(next));
    }
  }
  // The log's source is never closed, so subscribing cannot fail.
  auto q = impl_->source.Subscribe();
  return q ? std::move(*q) : nullptr;
}

void Logger::Log(LogLevel level, std::string text) {
  const int64_t cur = impl_->level.load(std::memory_order_relaxed);
  const int64_t lv = static_cast<int64_t>(level);
  const bool print = lv >= cur && lv >= 0 && lv <= 3;
  // With nobody subscribed the delivery thread would only discard the event;
  // skipping the hand-over is the same and spares a thread switch per call.
  if (impl_->source.HasSubscribers() && impl_->Wanted(level, text)) {
    if (print) {
      std::string copy = text;
      impl_->Publish(Event{level, std::move(text)});
      impl_->Print(static_cast<PrintLevel>(lv), copy);
      return;
    }
    impl_->Publish(Event{level, std::move(text)});
    return;
  }
  if (print) impl_->Print(static_cast<PrintLevel>(lv), text);
}

void Logger::Fatal(std::string text) {
  impl_->Print(PrintLevel::Fatal, text);
  std::fflush(nullptr);
  std::_Exit(1);
}

void Logger::SetOutput(Writer w) {
  std::lock_guard lk(impl_->out_mu);
  impl_->output = std::move(w);
  impl_->has_output = static_cast<bool>(impl_->output);
}

size_t Logger::Pending() const { return impl_->channel->WaitingSenders(); }

bool Logger::Flush(std::chrono::milliseconds limit) {
  uint64_t n;
  {
    std::lock_guard lk(impl_->send_mu);
    n = impl_->published;
  }
  return impl_->source.WaitDelivered(n, limit);
}

Logger& Default() {
  // Never destroyed: its delivery thread runs for the life of the process.
  static Logger* l = new Logger(Logger::Options{StdoutWriter(), ColorsForced()});
  return *l;
}

void SingLogger::Write(Method m, std::string text) const {
  Logger& l = target_ ? *target_ : Default();
  switch (m) {
    case Method::Trace:
    case Method::Debug:
      l.Log(LogLevel::Debug, std::move(text));
      break;
    case Method::Info:
      l.Log(LogLevel::Info, std::move(text));
      break;
    case Method::Warn:
      l.Log(LogLevel::Warning, std::move(text));
      break;
    default:
      l.Log(LogLevel::Error, std::move(text));
      break;
  }
}

void SingInfoToDebugLogger::Write(Method m, std::string text) const {
  SingLogger::Write(m == Method::Info ? Method::Debug : m, std::move(text));
}

const SingLogger& SingLoggerInstance() {
  static const SingLogger l;
  return l;
}

const SingInfoToDebugLogger& SingInfoToDebugLoggerInstance() {
  static const SingInfoToDebugLogger l;
  return l;
}

}  // namespace zarvo::log
