/*
 * Pairs a recency-ordered list with a hash index over its nodes: a new or heard address goes to
 * the front, so expiry and eviction take from the back.
 */
#include "lib/quic/hand_off.h"

namespace zarvo::quic {

namespace {

std::string Key(ConstBytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

HandedOffAddresses::HandedOffAddresses(size_t capacity, Duration idle) : capacity_(capacity), idle_(idle) {}

void HandedOffAddresses::Expire(Time now) {
  // With an idle time of 10, an address last heard at 5 goes once now reaches 15.
  while (!lru_.empty() && lru_.back().last + idle_ <= now) {
    index_.erase(lru_.back().address);
    lru_.pop_back();
  }
}

void HandedOffAddresses::Add(ConstBytes address, Time now) {
  if (capacity_ == 0) return;
  Expire(now);
  auto key = Key(address);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->last = now;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // Erased first, since the key lives in the node pop_back destroys.
    index_.erase(lru_.back().address);
    lru_.pop_back();
  }
  lru_.push_front(Entry{key, now});
  index_[std::move(key)] = lru_.begin();
}

bool HandedOffAddresses::Contains(ConstBytes address, Time now) {
  if (index_.empty()) return false;
  Expire(now);
  auto it = index_.find(Key(address));
  if (it == index_.end()) return false;
  it->second->last = now;
  lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

}  // namespace zarvo::quic
