/*
 * Builds a complete MMDB file image in memory from networks and their values. Insert only collects
 * the pairs; Build encodes the values, grows a binary tree over the address bits, then writes
 * tree, separator, data and metadata in that order. Values and metadata share the same Ctrl and
 * Encode helpers.
 */
#include "tests/support/mmdb_writer.h"

#include <arpa/inet.h>

#include <array>
#include <stdexcept>

namespace zarvo::testing {

namespace {

// Writes a field's control bytes: the type in the top three bits and the size in the low five.
// Types above 7 leave the top bits zero and put type - 7 in the next byte. Sizes from 29 up go in
// one to three extra bytes, less the smallest size of that form: a 300-byte string gives 5E 00 0F,
// as 300 - 285 = 15.
void Ctrl(std::string& out, int type, size_t size) {
  uint8_t first = 0;
  std::string ext;
  if (type > 7) {
    ext.push_back(char(type - 7));
  } else {
    first = uint8_t(type << 5);
  }
  std::string tail;
  if (size < 29) {
    first |= uint8_t(size);
  } else if (size < 29 + 256) {
    first |= 29;
    tail.push_back(char(size - 29));
  } else if (size < 285 + 65536) {
    first |= 30;
    size_t s = size - 285;
    tail.push_back(char(s >> 8));
    tail.push_back(char(s));
  } else {
    first |= 31;
    size_t s = size - 65821;
    tail.push_back(char(s >> 16));
    tail.push_back(char(s >> 8));
    tail.push_back(char(s));
  }
  out.push_back(char(first));
  out += ext;
  out += tail;
}

void Encode(std::string& out, const MmdbValue& v) {
  if (auto s = std::get_if<std::string>(&v.v)) {
    Ctrl(out, 2, s->size());
    out += *s;
  } else if (auto n = std::get_if<MmdbUint32>(&v.v)) {
    std::string b;
    // Big-endian with leading zero bytes removed, so 300 becomes 01 2C and 0 has size 0 and no
    // bytes.
    for (int i = 3; i >= 0; --i) b.push_back(char(n->v >> (8 * i)));
    while (!b.empty() && b[0] == 0) b.erase(0, 1);
    Ctrl(out, 6, b.size());
    out += b;
  } else if (auto t = std::get_if<bool>(&v.v)) {
    // A bool has no payload; its value is the size field.
    Ctrl(out, 14, *t ? 1 : 0);
  } else if (auto m = std::get_if<std::shared_ptr<MmdbMap>>(&v.v)) {
    Ctrl(out, 7, (*m)->size());
    for (const auto& [k, val] : **m) {
      Encode(out, MmdbValue(k));
      Encode(out, val);
    }
  } else if (auto l = std::get_if<std::shared_ptr<MmdbList>>(&v.v)) {
    Ctrl(out, 11, (*l)->size());
    for (const auto& e : **l) Encode(out, e);
  }
}

void Uint16(std::string& out, uint16_t v) {
  Ctrl(out, 5, 2);
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

std::array<uint8_t, 16> ParseNet(const std::string& cidr, int& bits) {
  auto slash = cidr.find('/');
  std::string a = cidr.substr(0, slash);
  bits = std::stoi(cidr.substr(slash + 1));
  std::array<uint8_t, 16> b{};
  if (a.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, a.c_str(), b.data() + 12) != 1) throw std::runtime_error("bad cidr " + cidr);
    bits += 96;
  } else if (inet_pton(AF_INET6, a.c_str(), b.data()) != 1) {
    throw std::runtime_error("bad cidr " + cidr);
  }
  return b;
}

}  // namespace

// Order matters: insert a wider network before the narrower ones inside it, because Build
// overwrites whatever the last prefix bit pointed to.
void MmdbWriter::Insert(const std::string& cidr, MmdbValue value) { nets_.emplace_back(cidr, std::move(value)); }

std::string MmdbWriter::Build() const {
  // Data section first: each network's record points at its value.
  std::string data;
  std::vector<uint32_t> offsets;
  for (const auto& [cidr, v] : nets_) {
    offsets.push_back(uint32_t(data.size()));
    Encode(data, v);
  }
  // Tree: node i has records [2i], [2i+1]; kEmpty marks "no data", values
  // >= (1u << 31) mark data (offset in the low bits) until numbered.
  constexpr uint32_t kEmpty = 0xffffffffu;
  std::vector<std::array<uint32_t, 2>> nodes(1, {kEmpty, kEmpty});
  for (size_t n = 0; n < nets_.size(); ++n) {
    int bits = 0;
    auto b = ParseNet(nets_[n].first, bits);
    uint32_t node = 0;
    for (int i = 0; i < bits; ++i) {
      int bit = (b[i / 8] >> (7 - i % 8)) & 1;
      if (i == bits - 1) {
        nodes[node][bit] = 0x80000000u | offsets[n];
        break;
      }
      uint32_t next = nodes[node][bit];
      if (next == kEmpty || (next & 0x80000000u)) {
        uint32_t inherit = next;  // a wider network's value stays under the new node
        nodes.push_back({inherit, inherit});
        next = uint32_t(nodes.size() - 1);
        nodes[node][bit] = next;
      }
      node = next;
    }
  }
  const uint32_t count = uint32_t(nodes.size());
  std::string out;
  for (const auto& nd : nodes) {
    for (uint32_t r : nd) {
      // kEmpty has the top bit set too, so it is tested first. With 3 nodes, 3 means no data and
      // offset 5 becomes 3 + 16 + 5 = 24.
      uint32_t v = r == kEmpty ? count : (r & 0x80000000u) ? count + 16 + (r & 0x7fffffffu) : r;
      for (int i = 3; i >= 0; --i) out.push_back(char(v >> (8 * i)));
    }
  }
  // These 16 bytes are the 16 added to each data record above.
  out += std::string(16, '\0');
  out += data;
  out += "\xAB\xCD\xEFMaxMind.com";
  std::string meta;
  // The 9 must equal the number of key and value pairs written below.
  Ctrl(meta, 7, 9);
  Encode(meta, MmdbValue("node_count"));
  Encode(meta, MmdbValue(MmdbUint32{count}));
  Encode(meta, MmdbValue("record_size"));
  // Must match the four bytes written per record in the tree.
  Uint16(meta, 32);
  Encode(meta, MmdbValue("ip_version"));
  Uint16(meta, 6);
  Encode(meta, MmdbValue("database_type"));
  Encode(meta, MmdbValue(type_));
  Encode(meta, MmdbValue("languages"));
  Encode(meta, MmdbValue(MmdbList{"en"}));
  Encode(meta, MmdbValue("binary_format_major_version"));
  Uint16(meta, 2);
  Encode(meta, MmdbValue("binary_format_minor_version"));
  Uint16(meta, 0);
  Encode(meta, MmdbValue("build_epoch"));
  Ctrl(meta, 9, 4);  // uint64
  // The length is given because the zero bytes would otherwise end the string early.
  meta += std::string("\x60\x00\x00\x00", 4);
  Encode(meta, MmdbValue("description"));
  Encode(meta, MmdbValue(MmdbMap{{"en", "test fixture"}}));
  out += meta;
  return out;
}

}  // namespace zarvo::testing
