// The code book of the grid encoding: every byte travels as four clues of a
// solved 4x4 grid. Both ends derive the same book from the shared key, so
// everything here is deterministic and must match other implementations byte
// for byte: the grid order, the key-schedule generator, the layouts of the
// wire bytes and the table hint.
//
// Tables are built once per settings and shared read-only by every
// connection; building one costs a few hundred thousand decode tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::sudokuobfs {

using Grid = std::array<uint8_t, 16>;
using HintGroup = std::array<uint8_t, 4>;

// How hints, groups and pads look on the wire.
struct ByteLayout {
  std::string name;
  uint8_t hint_mask = 0;
  uint8_t hint_value = 0;
  uint8_t pad_marker = 0;
  std::vector<uint8_t> padding_pool;
  // Hint code of a wire byte; 0x40 for a hint-class byte without a hint
  // (ascii only); 0x80 for a byte the decoder skips.
  std::array<uint8_t, 256> hint_idx{};
  // encode_hint[d-1][c]: the wire byte of digit d in cell c.
  std::array<std::array<uint8_t, 16>, 4> encode_hint{};
  // 6-bit group value -> wire byte, and back (0xFF: not a group byte).
  std::array<uint8_t, 64> encode_group{};
  std::array<uint8_t, 256> decode_group{};
};

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table {
 public:
  // 256 lists of hint groups (12 or 128 each), indexed by byte value.
  std::array<std::vector<HintGroup>, 256> EncodeTable;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;

  const ByteLayout& Layout() const { return *layout_; }
  uint32_t Hint() const { return hint_; }
  // The table of the other direction (this table when both directions share
  // one layout). The pointer keeps the pair alive.
  TablePtr Opposite() const;
  const Table* OppositeRaw() const { return opposite_; }

  // The byte value of four hint codes (each taken mod 128), when exactly one
  // of the 256 byte grids holds all four.
  std::optional<uint8_t> DecodeHints(const uint8_t codes[4]) const {
    // Rows through plain pointers: one load per word, nothing else to check
    // in sanitizer builds.
    const uint64_t* a = hint_sets_[codes[0] & 0x7F].data();
    const uint64_t* b = hint_sets_[codes[1] & 0x7F].data();
    const uint64_t* c = hint_sets_[codes[2] & 0x7F].data();
    const uint64_t* d = hint_sets_[codes[3] & 0x7F].data();
    const uint64_t w0 = a[0] & b[0] & c[0] & d[0], w1 = a[1] & b[1] & c[1] & d[1];
    const uint64_t w2 = a[2] & b[2] & c[2] & d[2], w3 = a[3] & b[3] & c[3] & d[3];
    const uint64_t w4 = a[4] & b[4] & c[4] & d[4];
    // Exactly one grid among the first 256: one word holds a bit, and only
    // one. Which word it is varies from byte to byte, so it is picked
    // without a branch; the one branch left is taken only for bad input.
    const uint64_t any = w0 | w1 | w2 | w3;
    const int words = int{w0 != 0} + int{w1 != 0} + int{w2 != 0} + int{w3 != 0};
    if ((w4 | (any & (any - 1))) != 0 || words != 1) return std::nullopt;
    const int k = int{w1 != 0} + 2 * int{w2 != 0} + 3 * int{w3 != 0};
    return static_cast<uint8_t>(k * 64 + __builtin_ctzll(any));
  }

  // The four wire bytes to send for b, in sending order, chosen by one draw:
  // the high half picks the group, the low half the order of its hints.
  HintGroup PickPuzzle(uint8_t b, uint64_t r) const {
    const auto& list = EncodeTable[b];
    const HintGroup& g = list[(list.size() * (r >> 32)) >> 32];
    const auto& perm = kHintOrders[((r & 0xFFFFFFFFULL) * 24) >> 32];
    return {g[perm[0]], g[perm[1]], g[perm[2]], g[perm[3]]};
  }

  // The 24 orders of four positions, in lexicographic order.
  static constexpr std::array<std::array<uint8_t, 4>, 24> kHintOrders = [] {
    std::array<std::array<uint8_t, 4>, 24> out{};
    std::array<uint8_t, 4> p{0, 1, 2, 3};
    size_t i = 0;
    do out[i++] = p;
    while (std::next_permutation(p.begin(), p.end()));
    return out;
  }();

 private:
  friend struct TableBuilder;
  std::shared_ptr<const ByteLayout> layout_;
  const Table* opposite_ = this;
  std::weak_ptr<const void> owner_;
  uint32_t hint_ = 0;
  std::array<std::array<uint64_t, 5>, 128> hint_sets_{};
};

// Table types: "prefer_ascii"/"ascii", "prefer_entropy"/"entropy"/"", and
// "up_<mode>_down_<mode>". Fails with "invalid ascii mode: %s".
Result<std::pair<std::string, std::string>> ParseASCIIMode(std::string_view text);
Result<std::string> NormalizeASCIIMode(std::string_view text);

// The uplink table of the pair; its Opposite() is the downlink table.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view table_type,
                                    std::string_view custom_pattern);

// The 288 grids in lexicographic order.
const std::vector<Grid>& GenerateAllGrids();

uint32_t TableHintFingerprint(std::string_view key, std::string_view mode, std::string_view up_pattern,
                              std::string_view down_pattern);

// The layouts, exposed for the stream codecs' tests.
Result<std::shared_ptr<const ByteLayout>> ResolveLayout(std::string_view mode, std::string_view pattern);

// The key-schedule generator (607/273 additive lagged Fibonacci), used only
// to shuffle the grids; reproduced bit for bit.
class KeySchedule {
 public:
  explicit KeySchedule(int64_t seed);
  uint64_t Uint64();
  uint32_t Uint32() { return static_cast<uint32_t>((Uint64() & 0x7FFFFFFFFFFFFFFFULL) >> 31); }
  // Below n, 0 < n < 2^31.
  uint32_t Bounded(uint32_t n);
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size() - 1; i > 0; --i) {
      size_t j = Bounded(static_cast<uint32_t>(i + 1));
      std::swap(v[i], v[j]);
    }
  }

 private:
  int tap_ = 0, feed_ = 334;
  std::array<int64_t, 607> vec_{};
};

}  // namespace zarvo::sudokuobfs
