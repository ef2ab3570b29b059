// POLYVAL, the universal hash of AES-GCM-SIV (internal to this package).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarvo::crypto::detail {

class Polyval {
 public:
  explicit Polyval(const uint8_t h[16]);
  ~Polyval();
  // Whole 16-byte blocks.
  void UpdateBlocks(const uint8_t* data, size_t nblocks);
  // Any length; a partial last block is padded with zeros.
  void UpdatePadded(const uint8_t* data, size_t len);
  void Sum(uint8_t out[16]) const;

 private:
  uint64_t h_[8][2];  // H, H^2 .. H^8 in the POLYVAL (Montgomery) sense
  uint64_t acc_[2] = {0, 0};
  bool clmul_;
};

void PolyvalForcePortable(bool on);

}  // namespace zarvo::crypto::detail
