// What a server endpoint keeps to hand clients to another server: the
// addresses it handed off, so that every later datagram from one follows.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "lib/quic/congestion.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

// Bounded both ways: when full, the address heard from least recently
// goes; one not heard from for `idle` is forgotten.
class HandedOffAddresses {
 public:
  HandedOffAddresses(size_t capacity, Duration idle);

  void Add(ConstBytes address, Time now);
  // The address was handed off and is still remembered; a hit counts as
  // hearing from it.
  bool Contains(ConstBytes address, Time now);
  size_t Size() const { return index_.size(); }

 private:
  struct Entry {
    std::string address;
    Time last = 0;
  };
  void Expire(Time now);

  size_t capacity_;
  Duration idle_;
  std::list<Entry> lru_;  // most recently heard first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace zarvo::quic
