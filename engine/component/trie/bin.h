// Big-endian reading and writing over standard streams, for the binary forms
// of the compact sets (domain sets here, IP range sets in component/cidr).
// The input is untrusted: arrays grow as their bytes arrive, so an announced
// length larger than the data that follows ends in a read error before
// memory for it is taken.
#pragma once

#include <algorithm>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::trie::bin {

// The errors both binary forms share.
inline const Error& ErrVersion() {
  static const Error e("version is invalid");
  return e;
}
inline const Error& ErrLength() {
  static const Error e("length is invalid");
  return e;
}

// io.ReadFull's errors: "EOF" when nothing arrived, "unexpected EOF" when
// part of it did.
inline Result<void> ReadFull(std::istream& in, std::span<uint8_t> out) {
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  auto got = static_cast<size_t>(in.gcount());
  if (got == out.size()) return {};
  return Fail(got == 0 ? errs::EOF_() : errs::UnexpectedEOF());
}

inline Result<uint64_t> ReadU64(std::istream& in) {
  uint8_t b[8];
  if (auto r = ReadFull(in, b); !r) return Fail(r.error());
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

inline Result<int64_t> ReadI64(std::istream& in) {
  auto v = ReadU64(in);
  if (!v) return Fail(v.error());
  return static_cast<int64_t>(*v);
}

inline Result<uint8_t> ReadByte(std::istream& in) {
  uint8_t b;
  if (auto r = ReadFull(in, {&b, 1}); !r) return Fail(r.error());
  return b;
}

// n big-endian words, read in slices so that memory follows the data.
inline Result<void> ReadWords(std::istream& in, uint64_t n, std::vector<uint64_t>& out) {
  constexpr uint64_t kSlice = 1 << 16;
  out.clear();
  uint8_t buf[8 * 1024];
  while (out.size() < n) {
    uint64_t take = std::min<uint64_t>({n - out.size(), kSlice, sizeof buf / 8});
    std::span<uint8_t> s(buf, take * 8);
    if (auto r = ReadFull(in, s); !r) return Fail(out.empty() ? r.error() : errs::UnexpectedEOF());
    for (uint64_t i = 0; i < take; ++i) {
      uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v = v << 8 | buf[i * 8 + k];
      out.push_back(v);
    }
  }
  return {};
}

// n bytes, read the same way.
inline Result<void> ReadBytes(std::istream& in, uint64_t n, std::vector<uint8_t>& out) {
  constexpr uint64_t kSlice = 1 << 16;
  out.clear();
  while (out.size() < n) {
    uint64_t take = std::min<uint64_t>(n - out.size(), kSlice);
    size_t at = out.size();
    out.resize(at + take);
    if (auto r = ReadFull(in, {out.data() + at, take}); !r) return Fail(at == 0 ? r.error() : errs::UnexpectedEOF());
  }
  return {};
}

// Skips n bytes without keeping them.
inline Result<void> Skip(std::istream& in, uint64_t n) {
  uint8_t buf[4096];
  for (uint64_t done = 0; done < n;) {
    uint64_t take = std::min<uint64_t>(n - done, sizeof buf);
    if (auto r = ReadFull(in, {buf, take}); !r) return Fail(done == 0 ? r.error() : errs::UnexpectedEOF());
    done += take;
  }
  return {};
}

// Writing: the stream's failure becomes "short write".
inline Result<void> WriteOK(std::ostream& out) {
  if (out) return {};
  static const Error e("short write");
  return Fail(e);
}

inline void PutU64(std::ostream& out, uint64_t v) {
  char b[8];
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xff);
  out.write(b, 8);
}

inline Result<void> WriteWords(std::ostream& out, std::span<const uint64_t> words) {
  PutU64(out, words.size());
  for (uint64_t w : words) PutU64(out, w);
  return WriteOK(out);
}

}  // namespace zarvo::trie::bin
