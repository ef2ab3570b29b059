// The progress of the current package download: what `updates.progress`
// reports while `updates.download` runs beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo::coreadapter::updater {

struct TransferStatus {
  bool active = false;
  int64_t receivedBytes = 0;
  int64_t totalBytes = 0;
  std::string route;  // "system", "direct" or "proxy"; left out when empty
};

// {"active":…,"receivedBytes":…,"totalBytes":…[,"route":…]}
std::string transferStatusJSON(const TransferStatus& s);

// One download with the caller's id. The transfer writes to it for every
// chunk; the progress query copies its status under the same lock.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::string id);
  const std::string& id() const { return id_; }
  // The whole status back to {true, 0, total, route}.
  void startAttempt(int64_t total, std::string route);
  // n more bytes arrived, never counted beyond the total.
  void Write(size_t n);
  TransferStatus status() const;

 private:
  const std::string id_;
  mutable std::mutex mu_;
  TransferStatus status_;
};

// The one current download, published for the progress query (which takes
// no other lock).
class CurrentProgress {
 public:
  void publish(std::shared_ptr<DownloadProgress> p) { current_.store(std::move(p)); }
  // Withdraws p when it is still the current one.
  void withdraw(const std::shared_ptr<DownloadProgress>& p);
  // The status of the download with this id; inactive zeros for an empty
  // id, another id or no download.
  TransferStatus query(const std::string& id) const;

 private:
  std::atomic<std::shared_ptr<DownloadProgress>> current_;
};

}  // namespace zarvo::coreadapter::updater
