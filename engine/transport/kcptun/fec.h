// Forward error correction of the KCP layer: every data shard gets a
// 6-byte header (sequence number, 32-bit little-endian; type 0xf1 data or
// 0xf2 parity, 16-bit little-endian) and, for data, a 2-byte length (of the
// length field and the KCP bytes); after DataShards data shards the encoder
// emits ParityShards parity shards computed by Reed-Solomon over GF(2^8)
// (polynomial 0x11d) with the systematic matrix the peers use: a
// Vandermonde matrix times the inverse of its top square.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarvo::kcptun {

inline constexpr size_t fecHeaderSize = 6;
inline constexpr size_t fecHeaderSizePlus2 = fecHeaderSize + 2;
inline constexpr uint16_t typeData = 0xf1;
inline constexpr uint16_t typeParity = 0xf2;
inline constexpr uint32_t fecExpire = 60000;  // ms a shard waits for its group
inline constexpr size_t mtuLimit = 1500;

class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);
  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // shards: data then parity, all of one length; fills the parity shards.
  void Encode(std::vector<std::span<uint8_t>> shards) const;
  // shards: present ones of one length, missing ones empty; rebuilds the
  // missing data shards into `out` (same index, resized). False when fewer
  // than DataShards are present.
  bool ReconstructData(const std::vector<std::span<const uint8_t>>& shards,
                       std::vector<std::vector<uint8_t>>& out) const;

 private:
  int data_, parity_;
  std::vector<uint8_t> matrix_;  // (data+parity) x data, row-major
};

// Marks and codes outgoing packets. The caller leaves `offset` bytes (the
// cipher header) in front of the FEC header.
class FecEncoder {
 public:
  FecEncoder(int data, int parity, size_t offset);
  // packet: offset bytes, room for the 8-byte FEC header and length, the
  // KCP bytes. Writes the header and length; returns the parity packets
  // (each with `offset` bytes left free in front) once a group is full.
  std::vector<std::vector<uint8_t>> Encode(std::span<uint8_t> packet);

 private:
  ReedSolomon rs_;
  int data_, parity_, shard_size_;
  uint32_t paws_, next_ = 0;
  size_t offset_;
  int count_ = 0;
  size_t max_size_ = 0;
  std::vector<std::vector<uint8_t>> cache_;
};

// Collects received shards (from the FEC header on) and gives back the data
// shards it rebuilds: each as its 2-byte length and the KCP bytes.
class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> shard, uint32_t now_ms);
  size_t Pending() const { return rx_.size(); }

 private:
  struct Elem {
    std::vector<uint8_t> pkt;
    uint32_t ts;
    uint32_t Seq() const;
    uint16_t Flag() const;
  };
  ReedSolomon rs_;
  int data_, parity_, shard_size_;
  size_t rx_limit_;
  std::vector<Elem> rx_;
};

}  // namespace zarvo::kcptun
