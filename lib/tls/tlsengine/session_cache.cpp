#include <deque>
#include <map>
#include <mutex>

#include "lib/tls/tlsengine/config.h"

namespace zarvo::tlsengine {

namespace {

class BoundedSessionCache final : public SessionCache {
 public:
  explicit BoundedSessionCache(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  std::optional<ClientSession> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  void Put(const std::string& key, ClientSession s) override {
    std::lock_guard lock(mu_);
    if (map_.insert_or_assign(key, std::move(s)).second) order_.push_back(key);
    while (map_.size() > capacity_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::mutex mu_;
  size_t capacity_;
  std::map<std::string, ClientSession> map_;
  std::deque<std::string> order_;
};

}  // namespace

std::shared_ptr<SessionCache> NewSessionCache(size_t capacity) {
  return std::make_shared<BoundedSessionCache>(capacity);
}

}  // namespace zarvo::tlsengine
