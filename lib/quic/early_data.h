// Bounded records around 0-RTT and address tokens: the server's record of
// ClientHellos that already had their early data accepted (so a replayed
// hello gets 1-RTT only), and the client's store of NEW_TOKEN tokens per
// server (least recently used servers dropped first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/quic/congestion.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

class ReplayFilter {
 public:
  // window: the ticket-age tolerance (a replay can pass the age check for
  // up to twice this long); capacity: hellos remembered at once.
  explicit ReplayFilter(Duration window = 10'000 * kMillisecond, size_t capacity = 65536);

  // True the first time a ClientHello (identified by its PSK binder) asks
  // for early data within the window. False for a replay, and also when
  // the record is full: then early data is refused rather than risked.
  bool FirstUse(ConstBytes binder, Time now);
  size_t Size() const { return seen_.size(); }

 private:
  void Expire(Time now);

  Duration keep_;
  size_t capacity_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<Time, std::string>> order_;
};

// Shared by every connection dialed with the same settings, which may run
// on different threads: its calls take a lock.
class TokenStore {
 public:
  TokenStore(size_t max_servers, size_t tokens_per_server);

  void Put(const std::string& server, std::vector<uint8_t> token);
  // The newest token for the server; each token is used once.
  std::optional<std::vector<uint8_t>> Pop(const std::string& server);
  // Tokens kept for the server.
  size_t Count(const std::string& server) const;

 private:
  struct Entry {
    std::string server;
    std::deque<std::vector<uint8_t>> tokens;  // oldest first
  };
  size_t max_servers_, per_server_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace zarvo::quic
