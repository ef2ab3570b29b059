#include "core-adapter/system/mitm/recorder.h"

#include "core-adapter/system/mitm/target.h"
#include "engine/common/text/time.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::mitm {

void mitmRecorder::add(const std::string& host, const std::string& port, const std::string& method,
                       int64_t status, std::chrono::system_clock::time_point arrival) {
  auto now = std::chrono::system_clock::now();
  mitmRecord r;
  r.time = text::FormatRFC3339Nano(text::Time::FromSys(arrival).UTC());
  r.host = mitmTarget{host, port}.listForm();
  r.method = method;
  r.status = status;
  r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - arrival).count();
  std::lock_guard lock(mu_);
  r.id = ++sequence_;
  records_[(sequence_ - 1) % kCapacity] = std::move(r);
  count_ = std::min(count_ + 1, kCapacity);
}

std::vector<mitmRecord> mitmRecorder::list() const {
  std::lock_guard lock(mu_);
  std::vector<mitmRecord> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(records_[(sequence_ - 1 - i) % kCapacity]);
  return out;
}

void mitmRecorder::clear() {
  std::lock_guard lock(mu_);
  records_.fill(mitmRecord{});
  count_ = 0;
}

std::string mitmRecorder::listJSON() const {
  std::string out = "[";
  for (const auto& r : list()) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":" + std::to_string(r.id) + ",\"time\":" + value::QuoteJSON(r.time) +
           ",\"host\":" + value::QuoteJSON(r.host) + ",\"method\":" + value::QuoteJSON(r.method) +
           ",\"status\":" + std::to_string(r.status) + ",\"durationMs\":" + std::to_string(r.durationMs) +
           "}";
  }
  return out + "]";
}

}  // namespace zarvo::coreadapter::mitm
