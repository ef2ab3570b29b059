/*
 * Translates between plain bytes and the Snappy framing format, and wraps a connection so that
 * both directions are framed. On writing, data is cut into blocks, each checksummed and stored
 * compressed or plain, and sent in one write. On reading, bytes collect in a buffer until a whole
 * chunk is there, which is verified before its data is released. Each direction keeps state across
 * calls, so bytes must pass through in stream order, and the first decoding error is final.
 */
#include "engine/transport/kcptun/snappy_frame.h"

#include <snappy-c.h>

#include <array>
#include <cstring>

namespace zarvo::kcptun {

namespace {

// A complete chunk: type 0xff, the length 6 in three little-endian bytes, then the six-byte name.
// The reader compares the name from offset 4.
constexpr uint8_t kMagic[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr uint8_t chunkCompressed = 0x00;
constexpr uint8_t chunkUncompressed = 0x01;
constexpr uint8_t chunkStreamIdentifier = 0xff;

struct CRC32CTable {
  std::array<uint32_t, 256> t{};
  CRC32CTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // The polynomial is CRC-32C's in bit-reversed form, which is why the shifts go right, here
      // and in the loop that uses the table.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};

}  // namespace

uint32_t MaskedCRC32C(std::span<const uint8_t> data) {
  static const CRC32CTable table;
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table.t[(c ^ b) & 0xFF] ^ (c >> 8);
  c ^= 0xFFFFFFFFu;
  // The format stores the checksum rotated right by 15 bits plus a constant, modulo 2^32. A raw
  // value of 0x8000 rotates to 1 and gives 0xa282ead9; empty input gives the constant itself.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

const Error& ErrSnappyCorrupt() {
  static const Error e("snappy: corrupt input");
  return e;
}

const Error& ErrSnappyUnsupported() {
  static const Error e("snappy: unsupported input");
  return e;
}

void SnappyFrameWriter::Append(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  // The identifier goes out on the first call even if p is empty; an empty p adds no chunk.
  if (!wrote_header_) {
    wrote_header_ = true;
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  }
  while (!p.empty()) {
    // 70,000 bytes become blocks of 65,536 and 4,464.
    auto block = p.first(std::min(p.size(), snappyMaxBlock));
    p = p.subspan(block.size());
    uint32_t crc = MaskedCRC32C(block);
    // libsnappy needs room for its worst case. clen goes in as the capacity and comes back as the
    // size used.
    scratch_.resize(snappy_max_compressed_length(block.size()));
    size_t clen = scratch_.size();
    // A block of 1000 bytes must shrink below 875 to be sent compressed; at 875 or more it goes
    // out plain, sparing the reader the decompression.
    bool compressed = snappy_compress(reinterpret_cast<const char*>(block.data()), block.size(),
                                      reinterpret_cast<char*>(scratch_.data()), &clen) == SNAPPY_OK &&
                      clen < block.size() - block.size() / 8;
    size_t body = compressed ? clen : block.size();
    // The length counts the checksum but not the four bytes of type and length: a plain block of
    // 100 has length 104 and takes 108 bytes.
    size_t chunk_len = 4 + body;
    uint8_t h[8] = {compressed ? chunkCompressed : chunkUncompressed,
                    static_cast<uint8_t>(chunk_len),
                    static_cast<uint8_t>(chunk_len >> 8),
                    static_cast<uint8_t>(chunk_len >> 16),
                    static_cast<uint8_t>(crc),
                    static_cast<uint8_t>(crc >> 8),
                    static_cast<uint8_t>(crc >> 16),
                    static_cast<uint8_t>(crc >> 24)};
    out.insert(out.end(), h, h + 8);
    if (compressed) {
      out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(clen));
    } else {
      out.insert(out.end(), block.begin(), block.end());
    }
  }
}

void SnappyFrameReader::Feed(std::span<const uint8_t> bytes) {
  // Consumed bytes are discarded cheaply when nothing is left over. Otherwise the remainder is
  // moved only once more than 65,536 bytes have been used, so small feeds do not each pay for a
  // move.
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<void> SnappyFrameReader::Decode(std::vector<uint8_t>& out) {
  if (err_) return Fail(*err_);
  auto fail = [&](const Error& e) -> Result<void> {
    err_ = e;
    return Fail(e);
  };
  for (;;) {
    size_t have = buf_.size() - off_;
    // An incomplete chunk is no error. off_ moves only past whole chunks, so the next call parses
    // this one again from its start.
    if (have < 4) return {};
    const uint8_t* h = buf_.data() + off_;
    uint8_t type = h[0];
    size_t len = size_t{h[1]} | (size_t{h[2]} << 8) | (size_t{h[3]} << 16);
    if (have < 4 + len) return {};
    const uint8_t* body = h + 4;
    // The stream must open with the identifier. Later repeats are accepted and checked in the
    // switch.
    if (!read_header_) {
      if (type != chunkStreamIdentifier) return fail(ErrSnappyCorrupt());
      read_header_ = true;
    }
    switch (type) {
      case chunkCompressed: {
        if (len < 4) return fail(ErrSnappyCorrupt());
        uint32_t want = uint32_t{body[0]} | (uint32_t{body[1]} << 8) | (uint32_t{body[2]} << 16) |
                        (uint32_t{body[3]} << 24);
        const char* src = reinterpret_cast<const char*>(body + 4);
        size_t n = 0;
        // The claimed size is checked before out grows, so a block cannot demand more than 65,536
        // bytes.
        if (snappy_uncompressed_length(src, len - 4, &n) != SNAPPY_OK || n > snappyMaxBlock) {
          return fail(ErrSnappyCorrupt());
        }
        size_t at = out.size();
        out.resize(at + n);
        size_t got = n;
        if (snappy_uncompress(src, len - 4, reinterpret_cast<char*>(out.data() + at), &got) != SNAPPY_OK ||
            got != n || MaskedCRC32C(std::span<const uint8_t>(out).subspan(at, n)) != want) {
          // Takes back the bytes just added, so that unverified output does not reach the caller.
          out.resize(at);
          return fail(ErrSnappyCorrupt());
        }
        break;
      }
      case chunkUncompressed: {
        // The first test keeps len - 4 from wrapping around below zero.
        if (len < 4 || len - 4 > snappyMaxBlock) return fail(ErrSnappyCorrupt());
        uint32_t want = uint32_t{body[0]} | (uint32_t{body[1]} << 8) | (uint32_t{body[2]} << 16) |
                        (uint32_t{body[3]} << 24);
        std::span<const uint8_t> data(body + 4, len - 4);
        if (MaskedCRC32C(data) != want) return fail(ErrSnappyCorrupt());
        out.insert(out.end(), data.begin(), data.end());
        break;
      }
      case chunkStreamIdentifier:
        if (len != 6 || std::memcmp(body, kMagic + 4, 6) != 0) return fail(ErrSnappyCorrupt());
        break;
      default:
        if (type <= 0x7f) return fail(ErrSnappyUnsupported());
        break;  // skippable, padding included
    }
    off_ += 4 + len;
  }
}

Task<Result<size_t>> CompStream::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  for (;;) {
    if (decoded_off_ < decoded_.size()) {
      size_t n = std::min(p.size(), decoded_.size() - decoded_off_);
      std::memcpy(p.data(), decoded_.data() + decoded_off_, n);
      decoded_off_ += n;
      if (decoded_off_ == decoded_.size()) {
        decoded_.clear();
        decoded_off_ = 0;
      }
      co_return n;
    }
    // One read may bring just the identifier or part of a chunk, so the loop goes on until data is
    // decoded. Zero is returned for an empty p alone.
    auto r = co_await conn_->Read(rbuf_);
    if (!r) co_return Fail(r.error());
    reader_.Feed(std::span<const uint8_t>(rbuf_).first(*r));
    if (auto d = reader_.Decode(decoded_); !d) co_return Fail(d.error());
  }
}

Task<Result<size_t>> CompStream::Write(net::ConstBytes p) {
  std::vector<uint8_t> out;
  writer_.Append(p, out);
  auto w = co_await conn_->Write(out);
  if (!w) co_return Fail(w.error());
  // Reports the caller's bytes, not the framed size: a first write of 100 incompressible bytes
  // sends 118, with 10 for the identifier and 8 for the chunk's header and checksum, and returns
  // 100.
  co_return p.size();
}

}  // namespace zarvo::kcptun
