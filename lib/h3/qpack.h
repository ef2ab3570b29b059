// QPACK (RFC 9204) without a dynamic table: the static table, prefixed
// integers, string literals with the Huffman code, and field sections.
// We announce a table capacity of 0, so a peer may never reference a
// dynamic entry; doing so is QPACK_DECOMPRESSION_FAILED.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::h3 {

struct Field {
  std::string name, value;
  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = std::vector<Field>;

// The static table: 99 entries.
struct StaticEntry {
  std::string_view name, value;
};
std::span<const StaticEntry> StaticTable();
// The index of an exact match, else of an entry with the name (exact:
// false), else nothing.
struct StaticMatch {
  size_t index = 0;
  bool exact = false;
};
std::optional<StaticMatch> FindStatic(std::string_view name, std::string_view value);

// Huffman code. Decoding refuses an EOS symbol, padding longer than 7 bits
// and padding that is not the EOS code's most significant bits.
size_t HuffmanEncodedLen(std::string_view s);
void HuffmanEncode(std::string_view s, std::vector<uint8_t>& out);
bool HuffmanDecode(std::span<const uint8_t> in, std::string& out);

// Prefixed integers (RFC 7541 section 5.1): `first` holds the bits above
// the prefix. Decoding refuses values past 2^62 - 1 and overlong encodings
// that would overflow.
void AppendPrefixInt(std::vector<uint8_t>& out, uint8_t first, int prefix_bits, uint64_t v);
bool ReadPrefixInt(std::span<const uint8_t> in, size_t& pos, int prefix_bits, uint64_t& v);

// A string literal after `first`'s flag bits: the H bit sits just above a
// prefix of prefix_bits; Huffman is used when it is shorter.
void AppendString(std::vector<uint8_t>& out, uint8_t first, int prefix_bits, std::string_view s);
bool ReadString(std::span<const uint8_t> in, size_t& pos, int prefix_bits, std::string& s);

// A field section: exact static matches indexed, name matches as literals
// with a static name reference, the rest as literals.
std::vector<uint8_t> EncodeFieldSection(const Fields& fields);
// Decodes a field section; the decoded size (RFC 9114 section 4.2.2: name
// and value lengths plus 32 per field) may not pass max_size
// (H3_EXCESSIVE_LOAD, a stream error). Other faults are
// QPACK_DECOMPRESSION_FAILED connection errors.
Result<Fields> DecodeFieldSection(std::span<const uint8_t> in, uint64_t max_size);

}  // namespace zarvo::h3
