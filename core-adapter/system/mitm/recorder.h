// The request recorder of HTTPS debugging: the last 200 exchanges, shared by
// every debugging proxy the process starts. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo::coreadapter::mitm {

struct mitmRecord {
  uint64_t id = 0;
  std::string time;  // arrival, RFC 3339 UTC with up to nine fractional digits
  std::string host;  // the host, or host:port when the port is not 443
  std::string method;
  int64_t status = 0;
  int64_t durationMs = 0;
};

class mitmRecorder {
 public:
  static constexpr size_t kCapacity = 200;

  // The duration runs from arrival until now.
  void add(const std::string& host, const std::string& port, const std::string& method, int64_t status,
           std::chrono::system_clock::time_point arrival);
  // Newest first.
  std::vector<mitmRecord> list() const;
  // Ids go on rising after a clear.
  void clear();

  // The list as the JSON array of mitm.records.
  std::string listJSON() const;

 private:
  mutable std::mutex mu_;
  uint64_t sequence_ = 0;
  std::array<mitmRecord, kCapacity> records_;
  size_t count_ = 0;
};

}  // namespace zarvo::coreadapter::mitm
