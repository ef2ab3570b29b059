// Wire builders for the sniffer tests: ClientHello messages, TLS records,
// HTTP/2 frames with HPACK blocks.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::sniff::testing {

using Bytes = std::vector<uint8_t>;

// Writes the low 16 bits, high byte first. Higher bits are dropped, so 0x12345 goes out as 23 45.
inline void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put24(Bytes& b, size_t v) {
  // Put16 drops everything above its 16 bits, so the top byte is not written twice: 0x012345
  // becomes 01 23 45.
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}
inline void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void Append(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

struct Extension {
  uint16_t type;
  Bytes body;
};

// The name sits inside two lengths. For "tls.example" the name length is 11, the list length is 14
// (type byte, two length bytes, name) and the body is 16 bytes.
inline Extension ServerName(std::string_view name, uint8_t nameType = 0) {
  Bytes entry;
  entry.push_back(nameType);
  Put16(entry, name.size());
  Append(entry, name);
  Bytes body;
  Put16(body, entry.size());
  Append(body, entry);
  return {0, body};
}

// An ALPN extension with count protocol names of 20 letters each.
inline Extension Alpn(size_t count) {
  Bytes list;
  for (size_t i = 0; i < count; i++) {
    // Counting from 1000000 keeps the number seven digits wide, so the entries have the same size
    // and the list grows evenly with count.
    std::string p = "proto-" + std::to_string(1000000 + i) + "-abcdefg";
    list.push_back(static_cast<uint8_t>(p.size()));
    Append(list, p);
  }
  Bytes body;
  Put16(body, list.size());
  Append(body, list);
  return {16, body};
}

inline Extension Padding(size_t n) { return {21, Bytes(n, 0)}; }

struct HelloOptions {
  size_t sessionIdLen = 32;
  size_t cipherSuites = 4;  // count of 2-byte suites
  std::vector<Extension> extensions;
  // Leaves out even the 2-byte extensions length. An empty extensions vector still writes that
  // length, as zero.
  bool noExtensions = false;
};

// A ClientHello handshake message (type 1 with its 24-bit length).
inline Bytes ClientHello(const HelloOptions& o) {
  // The body is built first because its size goes into the header in front of it.
  Bytes body;
  Put16(body, 0x0303);
  // Fixed bytes 0 to 31 stand where a client puts its random, so equal options give equal
  // messages.
  for (int i = 0; i < 32; i++) body.push_back(static_cast<uint8_t>(i));
  body.push_back(static_cast<uint8_t>(o.sessionIdLen));
  for (size_t i = 0; i < o.sessionIdLen; i++) body.push_back(0xaa);
  Put16(body, o.cipherSuites * 2);
  for (size_t i = 0; i < o.cipherSuites; i++) Put16(body, 0x1301 + i);
  body.push_back(1);
  body.push_back(0);
  if (!o.noExtensions) {
    Bytes ext;
    for (const auto& e : o.extensions) {
      Put16(ext, e.type);
      Put16(ext, e.body.size());
      Append(ext, e.body);
    }
    Put16(body, ext.size());
    Append(body, ext);
  }
  Bytes msg{1};
  Put24(msg, body.size());
  Append(msg, body);
  return msg;
}

inline Bytes HelloFor(std::string_view name) {
  HelloOptions o;
  o.extensions = {ServerName(name), Padding(40)};
  return ClientHello(o);
}

// Handshake bytes cut into records of at most frag bytes.
inline Bytes Records(const Bytes& hs, size_t frag, uint8_t type = 22) {
  // frag must be above zero or pos never advances. An empty hs gives no record. 1000 bytes at frag
  // 512 become records of 512 and 488, each behind a 5-byte header.
  Bytes out;
  for (size_t pos = 0; pos < hs.size(); pos += frag) {
    size_t n = std::min(frag, hs.size() - pos);
    out.push_back(type);
    Put16(out, 0x0301);
    Put16(out, n);
    out.insert(out.end(), hs.begin() + pos, hs.begin() + pos + n);
  }
  return out;
}

// ---- HTTP/2 ----

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline Bytes Frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  Bytes f;
  Put24(f, payload.size());
  f.push_back(type);
  f.push_back(flags);
  f.push_back(static_cast<uint8_t>(stream >> 24));
  f.push_back(static_cast<uint8_t>(stream >> 16));
  f.push_back(static_cast<uint8_t>(stream >> 8));
  f.push_back(static_cast<uint8_t>(stream));
  Append(f, payload);
  return f;
}

// An HPACK block of the fields (fresh encoder table).
inline Bytes Hpack(const std::vector<std::pair<std::string, std::string>>& fields) {
  // A new deflater for each block means that no block refers to table entries of an earlier one,
  // so each decodes on its own.
  nghttp2_hd_deflater* def = nullptr;
  nghttp2_hd_deflate_new(&def, 4096);
  std::vector<nghttp2_nv> nva;
  // The nv entries point into fields without copying, so fields must stay alive and unchanged
  // until the deflate call returns.
  for (const auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  Bytes out(nghttp2_hd_deflate_bound(def, nva.data(), nva.size()));
  ssize_t n = nghttp2_hd_deflate_hd(def, out.data(), out.size(), nva.data(), nva.size());
  nghttp2_hd_deflate_del(def);
  // A negative result is an nghttp2 error and gives an empty block. Otherwise the buffer, sized by
  // the upper bound, is cut to the bytes written.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline std::vector<std::pair<std::string, std::string>> Request(std::string authority) {
  return {{":method", "GET"}, {":scheme", "https"}, {":authority", std::move(authority)}, {":path", "/"}};
}

}  // namespace zarvo::sniff::testing
