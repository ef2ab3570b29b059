// Collects the engine log's printed lines while it lives (the level is
// debug meanwhile); the earlier level and standard output come back after.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/log.h"

namespace zarvo::testing {

class LogCapture {
 public:
  LogCapture() : old_(log::Level()) {
    log::SetLevel(log::LogLevel::Debug);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetOutput(log::StdoutWriter());
    log::SetLevel(old_);
  }
  // Lines holding `part`.
  size_t Count(std::string_view part) const {
    std::lock_guard lk(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  log::LogLevel old_;
};

}  // namespace zarvo::testing
