// Shared by the rule-provider tests: captured log lines, temporary folders,
// a tunnel stand-in and running Debian's zstd and 7z on files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/constant/provider/provider.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/strategy.h"

namespace zarvo::rules::provider::testing {

// Collects the engine log's printed lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::LogLevel::Debug);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetOutput(log::StdoutWriter()); }
  // part as the message holds it (the printed line escapes quotes).
  bool Has(std::string_view part) const {
    std::lock_guard lk(mu_);
    return HasLocked(Quoted(part));
  }
  // Waits for a line logged from another thread (30 s at most).
  bool WaitFor(std::string_view part) const {
    const std::string q = Quoted(part);
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return HasLocked(q); });
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  static std::string Quoted(std::string_view part) {
    std::string quoted;
    for (char c : part) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted;
  }
  bool HasLocked(const std::string& q) const {
    for (const auto& l : lines_)
      if (l.find(q) != std::string::npos) return true;
    return false;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A fresh folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarvo-rules-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(std::string_view name = {}) const {
    return name.empty() ? path_ : path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A domain or IP strategy's entries as DumpHrs lists them.
inline std::vector<std::string> Dump(const RuleStrategy& s) {
  std::vector<std::string> out;
  dynamic_cast<const HrsRuleStrategy&>(s).DumpHrs([&](std::string_view e) {
    out.emplace_back(e);
    return true;
  });
  return out;
}

// The tunnel's provider table and update events, as a test holds them:
// listeners run at once, on the thread that emits.
class FakeTunnel final : public constant::provider::Tunnel {
 public:
  FakeTunnel() : events_([](std::function<void()> f) { f(); }) {}
  constant::provider::RuleProviderTablePtr RuleProviders() const override { return table_.load(); }
  constant::provider::RuleUpdateEvents& RuleUpdateCallback() override { return events_; }
  void Set(constant::provider::RuleProviderTable t) {
    table_.store(std::make_shared<const constant::provider::RuleProviderTable>(std::move(t)));
  }

 private:
  std::atomic<constant::provider::RuleProviderTablePtr> table_;
  constant::provider::RuleUpdateEvents events_;
};

// Runs a shell command; its exit status.
inline int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The rule parser the providers are given in production.
inline ParseFunc Parse() {
  return [](std::string_view type, std::string_view payload, std::string_view target,
            std::span<const std::string> params,
            const logic::SubRuleTable* sub) { return rules::ParseRule(type, payload, target, params, sub); };
}

}  // namespace zarvo::rules::provider::testing
