/*
 * Turns lists of HTTP fields into QPACK field sections and back, using just the static table and
 * the Huffman code, so no state passes from one section to the next. The encoder looks each field
 * up in the table and picks a line form by how much of it matched; the decoder recognises the form
 * from the leading bits. Both rest on the helpers for prefixed integers and strings, which in turn
 * call the Huffman functions. The reading helpers take a position by reference and move it only on
 * success. The Huffman tree is built on first use and then shared.
 */
#include "lib/h3/qpack.h"

#include <array>

#include "lib/h3/errors.h"

namespace zarvo::h3 {

namespace {

// A row's position is its index on the wire, so the order must not change: a peer sends 17 and
// means :method GET.
constexpr StaticEntry kStatic[] = {
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
};
// Guards the count alone: a lost or extra row fails to compile, two swapped rows do not.
static_assert(std::size(kStatic) == 99);

// The code sits in the low bits of the word; the first bit on the wire is bit number bits - 1.
struct HuffCode {
  uint32_t code;
  uint8_t bits;
};
// Indexed by byte value, with 256 as the EOS symbol that HuffmanDecode refuses.
constexpr HuffCode kHuff[257] = {
#include "lib/h3/huffman_table.inc"
};

// Decoding walks a binary tree built once from the canonical codes.
struct HuffTree {
  // node i: children[2i], children[2i+1]; >= 0: next node, < 0: -(symbol+1).
  std::vector<int32_t> child;
  // Starts with the root as node 0 and adds nodes as the codes need them. A leaf holds -(sym + 1),
  // so symbol 0 becomes -1 and stays apart from node numbers and from the 0 of an empty slot.
  HuffTree() {
    child.assign(2, 0);
    for (int sym = 0; sym < 257; ++sym) {
      int32_t node = 0;
      for (int b = kHuff[sym].bits - 1; b >= 0; --b) {
        int bit = (kHuff[sym].code >> b) & 1;
        const auto at = static_cast<size_t>(node * 2 + bit);
        if (b == 0) {
          child[at] = -(sym + 1);
        } else {
          // Zero can mean an empty slot because no link leads back to the root. The new node's
          // number is half the array size before it grows: 2 slots hold node 0, so the next is
          // node 1.
          if (child[at] == 0) {
            child[at] = static_cast<int32_t>(child.size() / 2);
            child.resize(child.size() + 2, 0);
          }
          node = child[at];
        }
      }
    }
  }
};

const HuffTree& Tree() {
  // The language runs this initialisation once, even when several threads get here together.
  static const HuffTree t;
  return t;
}

}  // namespace

std::span<const StaticEntry> StaticTable() { return kStatic; }

// Cannot stop at the end of a run of equal names, since rows of one name may lie apart: :status
// stands at 24 to 28 and again at 63 to 71. For :status 201 no row is exact, so the answer is 24
// with exact false.
std::optional<StaticMatch> FindStatic(std::string_view name, std::string_view value) {
  std::optional<StaticMatch> by_name;
  for (size_t i = 0; i < std::size(kStatic); ++i) {
    if (kStatic[i].name != name) continue;
    if (kStatic[i].value == value) return StaticMatch{i, true};
    if (!by_name) by_name = StaticMatch{i, false};
  }
  return by_name;
}

// Rounds up to whole bytes, as HuffmanEncode pads the last one: 9 bits give (9 + 7) / 8 = 2.
// AppendString writes this as the length before encoding, so the two must agree.
size_t HuffmanEncodedLen(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char c : s) bits += kHuff[c].bits;
  return static_cast<size_t>((bits + 7) / 8);
}

void HuffmanEncode(std::string_view s, std::vector<uint8_t>& out) {
  uint64_t acc = 0;
  int n = 0;
  for (unsigned char c : s) {
    // At most 7 bits are left from the symbol before and a code has at most 30, so the accumulator
    // has room.
    acc = (acc << kHuff[c].bits) | kHuff[c].code;
    n += kHuff[c].bits;
    while (n >= 8) {
      n -= 8;
      out.push_back(static_cast<uint8_t>(acc >> n));
    }
    acc &= (uint64_t{1} << n) - 1;
  }
  // Pads with ones, as HuffmanDecode demands: with n = 3 the bits move up by 5 and 0xff >> 3 =
  // 0x1f fills the rest.
  if (n > 0) out.push_back(static_cast<uint8_t>((acc << (8 - n)) | (0xffu >> n)));
}

// Appends to out without clearing it; on failure the symbols decoded so far stay there.
bool HuffmanDecode(std::span<const uint8_t> in, std::string& out) {
  const auto& t = Tree();
  int32_t node = 0;
  int depth = 0;         // bits since the last symbol
  bool all_ones = true;  // those bits were all 1
  for (uint8_t byte : in) {
    for (int b = 7; b >= 0; --b) {
      int bit = (byte >> b) & 1;
      int32_t next = t.child[static_cast<size_t>(node * 2 + bit)];
      ++depth;
      all_ones = all_ones && bit == 1;
      if (next < 0) {
        int sym = -next - 1;
        if (sym == 256) return false;  // EOS in the string
        out.push_back(static_cast<char>(sym));
        node = 0;
        depth = 0;
        all_ones = true;
      } else {
        node = next;
      }
    }
  }
  // What is left must be padding: at most 7 bits, all ones.
  return depth <= 7 && all_ones;
}

// A value below the prefix's maximum fits in the first byte. Otherwise the prefix is filled with
// ones and the rest follows in groups of 7 bits, lowest first: 200 with a 6-bit prefix leaves 200
// - 63 = 137, sent as 0x89 0x01.
void AppendPrefixInt(std::vector<uint8_t>& out, uint8_t first, int prefix_bits, uint64_t v) {
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  // Sent even when v is 0: a value equal to max needs this zero byte, or the reader would run on
  // into the next field.
  out.push_back(static_cast<uint8_t>(v));
}

bool ReadPrefixInt(std::span<const uint8_t> in, size_t& pos, int prefix_bits, uint64_t& v) {
  if (pos >= in.size()) return false;
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  size_t p = pos;
  uint64_t x = in[p++] & max;
  if (x == max) {
    int shift = 0;
    for (;;) {
      // Allows nine continuation bytes, with shifts 0 to 56. Their 63 bits plus the prefix still
      // fit in 64, so x cannot wrap before the range check.
      if (p >= in.size() || shift > 56) return false;
      uint8_t b = in[p++];
      x += static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (x > (uint64_t{1} << 62) - 1) return false;
  }
  v = x;
  pos = p;
  return true;
}

void AppendString(std::vector<uint8_t>& out, uint8_t first, int prefix_bits, std::string_view s) {
  const size_t hlen = HuffmanEncodedLen(s);
  // On a tie the plain form wins. The flag lands at 0x80 for a 7-bit prefix and at 0x08 for a
  // 3-bit one.
  if (hlen < s.size()) {
    AppendPrefixInt(out, static_cast<uint8_t>(first | (1u << prefix_bits)), prefix_bits, hlen);
    HuffmanEncode(s, out);
  } else {
    AppendPrefixInt(out, first, prefix_bits, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
}

bool ReadString(std::span<const uint8_t> in, size_t& pos, int prefix_bits, std::string& s) {
  if (pos >= in.size()) return false;
  const bool huff = (in[pos] >> prefix_bits) & 1;
  size_t p = pos;
  uint64_t len = 0;
  // The length is compared with what remains, not added to p, so a huge one cannot overflow.
  if (!ReadPrefixInt(in, p, prefix_bits, len) || len > in.size() - p) return false;
  auto bytes = in.subspan(p, static_cast<size_t>(len));
  s.clear();
  if (huff) {
    if (!HuffmanDecode(bytes, s)) return false;
  } else {
    s.assign(bytes.begin(), bytes.end());
  }
  pos = p + static_cast<size_t>(len);
  return true;
}

std::vector<uint8_t> EncodeFieldSection(const Fields& fields) {
  std::vector<uint8_t> out = {0, 0};  // Required Insert Count 0, Base 0
  for (const auto& f : fields) {
    auto m = FindStatic(f.name, f.value);
    if (m && m->exact) {
      AppendPrefixInt(out, 0xc0, 6, m->index);  // indexed, static
    } else if (m) {
      // Index 24 does not fit in 4 bits, so it goes out as 0x5f and 24 - 15 = 9.
      AppendPrefixInt(out, 0x50, 4, m->index);  // literal, static name reference
      AppendString(out, 0, 7, f.value);
    } else {
      AppendString(out, 0x20, 3, f.name);  // literal name
      AppendString(out, 0, 7, f.value);
    }
  }
  return out;
}

Result<Fields> DecodeFieldSection(std::span<const uint8_t> in, uint64_t max_size) {
  auto bad = [](const char* what) { return Fail(ConnError(kQpackDecompressionFailed, what)); };
  size_t pos = 0;
  uint64_t ric = 0, base = 0;
  // The base is read to step over it; with no dynamic references nothing uses its value.
  if (!ReadPrefixInt(in, pos, 8, ric) || !ReadPrefixInt(in, pos, 7, base))
    return bad("truncated field section prefix");
  if (ric != 0) return bad("reference to the dynamic table");
  Fields out;
  uint64_t size = 0;
  while (pos < in.size()) {
    // The highest set bit names the form, so the tests must run from 0x80 downwards.
    const uint8_t b = in[pos];
    Field f;
    uint64_t idx = 0;
    if (b & 0x80) {  // indexed field line
      if (!(b & 0x40)) return bad("reference to the dynamic table");
      if (!ReadPrefixInt(in, pos, 6, idx)) return bad("truncated field line");
      if (idx >= std::size(kStatic)) return bad("static index out of range");
      f = {std::string(kStatic[idx].name), std::string(kStatic[idx].value)};
    } else if (b & 0x40) {  // literal with name reference
      if (!(b & 0x10)) return bad("reference to the dynamic table");
      if (!ReadPrefixInt(in, pos, 4, idx)) return bad("truncated field line");
      if (idx >= std::size(kStatic)) return bad("static index out of range");
      f.name = kStatic[idx].name;
      if (!ReadString(in, pos, 7, f.value)) return bad("bad field value");
    } else if (b & 0x20) {  // literal with literal name
      if (!ReadString(in, pos, 3, f.name)) return bad("bad field name");
      if (!ReadString(in, pos, 7, f.value)) return bad("bad field value");
    } else {  // post-base forms: the dynamic table
      return bad("reference to the dynamic table");
    }
    // Counted before the field is kept, so out stays within the limit: :method GET costs 7 + 3 +
    // 32 = 42, which a max_size of 42 admits and 41 does not.
    size += f.name.size() + f.value.size() + 32;
    if (size > max_size) return Fail(StreamError(kExcessiveLoad, "field section too large"));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace zarvo::h3
