/*
 * Holds two bounded in-memory records, each pairing a hash lookup with an ordered container that
 * must change along with it. ReplayFilter forgets by age and refuses when full, and takes no lock
 * itself; TokenStore evicts the least recently used server under a mutex.
 */
#include "lib/quic/early_data.h"

#include <algorithm>

namespace zarvo::quic {

ReplayFilter::ReplayFilter(Duration window, size_t capacity)
    : keep_(2 * window), capacity_(std::max<size_t>(1, capacity)) {}

void ReplayFilter::Expire(Time now) {
  // Entries are in call order, so checking the front is enough as long as now does not go
  // backwards. With the default window an entry goes once it is older than 20 seconds.
  while (!order_.empty() && now - order_.front().first > keep_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

bool ReplayFilter::FirstUse(ConstBytes binder, Time now) {
  Expire(now);
  std::string key(binder.begin(), binder.end());
  if (seen_.count(key)) return false;
  // Evicting a live entry instead would let its hello pass as new.
  if (seen_.size() >= capacity_) return false;
  seen_.insert(key);
  order_.emplace_back(now, std::move(key));
  return true;
}

TokenStore::TokenStore(size_t max_servers, size_t tokens_per_server)
    : max_servers_(std::max<size_t>(1, max_servers)), per_server_(std::max<size_t>(1, tokens_per_server)) {}

void TokenStore::Put(const std::string& server, std::vector<uint8_t> token) {
  std::lock_guard lk(mu_);
  auto it = index_.find(server);
  if (it == index_.end()) {
    if (lru_.size() >= max_servers_) {
      // The index goes first because its key is read from the list entry.
      index_.erase(lru_.back().server);
      lru_.pop_back();
    }
    lru_.push_front(Entry{server, {}});
    it = index_.emplace(server, lru_.begin()).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  auto& tokens = it->second->tokens;
  if (tokens.size() >= per_server_) tokens.pop_front();
  tokens.push_back(std::move(token));
}

std::optional<std::vector<uint8_t>> TokenStore::Pop(const std::string& server) {
  std::lock_guard lk(mu_);
  auto it = index_.find(server);
  if (it == index_.end()) return std::nullopt;
  auto& tokens = it->second->tokens;
  std::vector<uint8_t> t = std::move(tokens.back());
  tokens.pop_back();
  // An entry leaves with its last token, so a server found in the index has at least one to pop.
  if (tokens.empty()) {
    lru_.erase(it->second);
    index_.erase(it);
  } else {
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  return t;
}

size_t TokenStore::Count(const std::string& server) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(server);
  return it == index_.end() ? 0 : it->second->tokens.size();
}

}  // namespace zarvo::quic
