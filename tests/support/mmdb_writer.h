// A tiny MaxMind DB writer for test fixtures: an IPv6 search tree with
// 32-bit records (IPv4 networks sit under ::/96), a data section of the
// value kinds the readers meet (maps, texts, lists, unsigned numbers,
// booleans) and the metadata block. Output is checked with mmdblookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zarvo::testing {

struct MmdbValue;
using MmdbMap = std::vector<std::pair<std::string, MmdbValue>>;  // keys in order
using MmdbList = std::vector<MmdbValue>;
struct MmdbUint32 {
  uint32_t v;
};
struct MmdbValue {
  std::variant<std::string, MmdbUint32, bool, std::shared_ptr<MmdbMap>, std::shared_ptr<MmdbList>> v;
  MmdbValue(std::string s) : v(std::move(s)) {}
  MmdbValue(const char* s) : v(std::string(s)) {}
  MmdbValue(MmdbUint32 n) : v(n) {}
  MmdbValue(bool b) : v(b) {}
  MmdbValue(MmdbMap m) : v(std::make_shared<MmdbMap>(std::move(m))) {}
  MmdbValue(MmdbList l) : v(std::make_shared<MmdbList>(std::move(l))) {}
};

class MmdbWriter {
 public:
  explicit MmdbWriter(std::string database_type) : type_(std::move(database_type)) {}
  // "1.2.3.0/24" or "2001:db8::/32". Later inserts may refine earlier ones
  // only where they are more specific.
  void Insert(const std::string& cidr, MmdbValue value);
  // The whole file.
  std::string Build() const;

 private:
  std::string type_;
  std::vector<std::pair<std::string, MmdbValue>> nets_;
};

}  // namespace zarvo::testing
