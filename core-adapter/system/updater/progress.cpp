/*
 * Keeps the byte counts of a running download and answers status queries by download id. The
 * downloading side writes under the mutex while queries take a copy; the current download is held
 * in an atomic pointer.
 */
#include "core-adapter/system/updater/progress.h"

#include <algorithm>

#include "engine/common/value/json.h"

namespace zarvo::coreadapter::updater {

std::string transferStatusJSON(const TransferStatus& s) {
  std::string out = std::string("{\"active\":") + (s.active ? "true" : "false") +
                    ",\"receivedBytes\":" + std::to_string(s.receivedBytes) +
                    ",\"totalBytes\":" + std::to_string(s.totalBytes);
  if (!s.route.empty()) out += ",\"route\":" + value::QuoteJSON(s.route);
  return out + "}";
}

DownloadProgress::DownloadProgress(std::string id) : id_(std::move(id)) { status_.active = true; }

void DownloadProgress::startAttempt(int64_t total, std::string route) {
  std::lock_guard lk(mu_);
  // Each attempt counts from 0 again, so received bytes can drop between two queries.
  status_ = TransferStatus{true, 0, total, std::move(route)};
}

void DownloadProgress::Write(size_t n) {
  std::lock_guard lk(mu_);
  // Caps the count at the total: at 90 of 100, a write of 30 adds 10. With a total of 0 nothing is
  // added.
  const int64_t room = status_.totalBytes - status_.receivedBytes;
  status_.receivedBytes +=
      static_cast<int64_t>(n) < room ? static_cast<int64_t>(n) : std::max<int64_t>(room, 0);
}

TransferStatus DownloadProgress::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void CurrentProgress::withdraw(const std::shared_ptr<DownloadProgress>& p) {
  // A failed exchange overwrites expected, hence the copy. A newer download that has taken the
  // slot stays.
  auto expected = p;
  current_.compare_exchange_strong(expected, nullptr);
}

TransferStatus CurrentProgress::query(const std::string& id) const {
  if (id.empty()) return {};
  auto p = current_.load();
  if (!p || p->id() != id) return {};
  return p->status();
}

}  // namespace zarvo::coreadapter::updater
