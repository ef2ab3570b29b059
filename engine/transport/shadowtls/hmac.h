// A running HMAC-SHA1 whose current value can be taken at any time without
// ending it (the record layers chain their tags over the whole connection).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zarvo::shadowtls {

class Hmac {
 public:
  static constexpr size_t kSize = 20;
  using Sum = std::array<uint8_t, kSize>;

  explicit Hmac(std::string_view key);
  Hmac(const Hmac& o);
  Hmac& operator=(const Hmac& o);
  ~Hmac();

  void Write(std::span<const uint8_t> data);
  void Write(uint8_t b) { Write(std::span<const uint8_t>(&b, 1)); }
  // The value over everything written so far; the HMAC runs on. Takes
  // it in a context of its own: one caller at a time, as for Write.
  Sum Value() const;
  // Back to the state of a fresh HMAC with the same key.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::shadowtls
