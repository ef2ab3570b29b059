// A test framing shaped like the AEAD stream protocols: every chunk goes out
// as a 2-byte length, the payload (scrambled) and a 16-byte tag over it.
// Shared by the relay tests and the relay benchmark. It counts how often it
// had to copy a payload, which a writer offered enough headroom never does.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/common/buf/buf.h"
#include "engine/common/net/wrappers.h"

namespace zarvo::net::testutil {

class TestFraming final : public ConnWrapper {
 public:
  static constexpr size_t kHeader = 2;
  static constexpr size_t kTag = 16;
  static constexpr size_t kMaxPayload = 0xffff;

  // Frames carry at most max_payload bytes. With offer_headroom false it
  // asks the relay for nothing (and copies).
  TestFraming(ConnPtr c, uint8_t key, bool offer_headroom = true, size_t max_payload = kMaxPayload)
      : ConnWrapper(std::move(c)), key_(key), offer_(offer_headroom), max_(max_payload) {}

  size_t FrontHeadroom() const override { return offer_ ? kHeader + conn_->FrontHeadroom() : 0; }
  size_t RearHeadroom() const override { return offer_ ? kTag + conn_->RearHeadroom() : 0; }
  size_t PayloadLimit() const override {
    size_t below = conn_->PayloadLimit();
    return below ? std::min(max_, below - kHeader - kTag) : max_;
  }

  // Seals a payload in place: each byte XORed with the key pattern
  // (key, key+1, ..., key+7, repeating), then the tag: byte j is the XOR of
  // the sealed bytes at positions j modulo 16, and the key. Word-wise, so
  // the framing itself costs little next to the relay it measures.
  static std::array<uint8_t, kTag> Seal(uint8_t key, std::span<uint8_t> p) {
    std::array<uint8_t, kTag> tag{};
    Mix(key, p, tag, true);
    return tag;
  }
  // Checks the tag and unseals; false when the tag does not match.
  static bool Open(uint8_t key, std::span<uint8_t> p, std::span<const uint8_t> tag) {
    std::array<uint8_t, kTag> want{};
    Mix(key, p, want, false);
    if (!std::equal(want.begin(), want.end(), tag.begin())) return false;
    std::array<uint8_t, kTag> ignored{};
    Mix(key, p, ignored, true);
    return true;
  }

  Task<Result<size_t>> Write(ConstBytes p) override {
    for (size_t off = 0; off < p.size();) {
      size_t n = std::min(max_, p.size() - off);
      auto b = Copied(p.subspan(off, n));
      if (auto w = co_await SealAndSend(std::move(b)); !w) co_return Fail(w.error());
      off += n;
    }
    co_return p.size();
  }

  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (b.Len() > max_ || b.Start() < kHeader || b.RawCap() - b.End() < kTag) {
      // No room for the frame around the payload (or too long for one).
      auto w = co_await Write(b.Bytes());
      b.Release();
      if (!w) co_return Fail(w.error());
      co_return Result<void>{};
    }
    co_return co_await SealAndSend(std::move(b));
  }

  // Reads one frame's payload (or the rest of one that did not fit).
  Task<Result<size_t>> Read(Bytes p) override {
    if (p.empty()) co_return size_t{0};
    while (pending_.size() == pending_off_) {
      auto len = co_await ReadHeader();
      if (!len) co_return Fail(len.error());
      if (auto r = co_await ReadPending(*len); !r) co_return Fail(r.error());
    }
    co_return TakePending(p);
  }

  // Reads a frame straight into b when its body and tag fit b's free space:
  // the tag is checked there and left behind the payload's end. A frame
  // that does not fit goes through the held bytes (a copy).
  Task<Result<size_t>> ReadBuffer(buf::Buffer* b) override {
    if (b->FreeLen() == 0) co_return Fail(buf::ErrShortBuffer());
    while (pending_.size() == pending_off_) {
      auto len = co_await ReadHeader();
      if (!len) co_return Fail(len.error());
      if (*len + kTag > b->FreeLen()) {
        if (auto r = co_await ReadPending(*len); !r) co_return Fail(r.error());
        break;
      }
      if (auto r = co_await ReadBody(b->FreeBytes().first(*len + kTag), *len); !r) co_return Fail(r.error());
      if (*len == 0) continue;
      b->Extend(*len);
      co_return *len;
    }
    ++copies;
    co_return TakePending(b->Extend(std::min(b->FreeLen(), pending_.size() - pending_off_)));
  }

  static const Error& ErrBadTag() {
    static const Error e("test framing: bad tag");
    return e;
  }

  // Frames written, and payloads copied to make room for a frame.
  size_t frames = 0;
  size_t copies = 0;

 private:
  static Error BodyError(const Error& e) { return Is(e, errs::EOF_()) ? errs::UnexpectedEOF() : e; }

  // XORs the key pattern into p when scramble is set, and folds p's sealed
  // bytes (after scrambling, before unscrambling) into tag.
  static void Mix(uint8_t key, std::span<uint8_t> p, std::array<uint8_t, kTag>& tag, bool scramble) {
    uint8_t kb[8];
    for (int i = 0; i < 8; ++i) kb[i] = static_cast<uint8_t>(key + i);
    uint64_t k;
    std::memcpy(&k, kb, 8);
    uint64_t t[2] = {0, 0};
    size_t i = 0;
    for (; i + 16 <= p.size(); i += 16) {
      uint64_t w[2];
      std::memcpy(w, p.data() + i, 16);
      if (scramble) {
        w[0] ^= k;
        w[1] ^= k;
        std::memcpy(p.data() + i, w, 16);
      }
      t[0] ^= w[0];
      t[1] ^= w[1];
    }
    uint8_t folded[kTag];
    std::memcpy(folded, t, kTag);
    for (; i < p.size(); ++i) {
      if (scramble) p[i] ^= kb[i % 8];
      folded[i % kTag] ^= p[i];
    }
    for (size_t j = 0; j < kTag; ++j) tag[j] = static_cast<uint8_t>(folded[j] ^ key);
  }

  // Reads exactly buf.size() bytes from below.
  Task<Result<void>> ReadExactly(Bytes buf) {
    for (size_t got = 0; got < buf.size();) {
      auto n = co_await conn_->Read(buf.subspan(got));
      if (!n) co_return Fail(got > 0 && Is(n.error(), errs::EOF_()) ? errs::UnexpectedEOF() : n.error());
      got += *n;
    }
    co_return Result<void>{};
  }

  buf::Buffer Copied(ConstBytes p) {
    ++copies;
    auto b = buf::Buffer::NewWithHeadroom(kHeader + conn_->FrontHeadroom(), p.size(), kTag + conn_->RearHeadroom());
    (void)b.Write(p);
    return b;
  }

  // The next frame's payload length.
  Task<Result<size_t>> ReadHeader() {
    std::array<uint8_t, kHeader> h{};
    if (auto r = co_await ReadExactly(h); !r) co_return Fail(r.error());
    co_return size_t{h[0]} << 8 | h[1];
  }

  // Reads a frame's payload and tag into body (len + kTag bytes), checks
  // the tag and unseals the payload.
  Task<Result<void>> ReadBody(Bytes body, size_t len) {
    if (auto r = co_await ReadExactly(body); !r) co_return Fail(BodyError(r.error()));
    if (!Open(key_, body.first(len), body.subspan(len))) co_return Fail(ErrBadTag());
    co_return Result<void>{};
  }

  // Reads the body of a frame of len into the held bytes.
  Task<Result<void>> ReadPending(size_t len) {
    pending_.resize(len + kTag);
    pending_off_ = 0;
    if (auto r = co_await ReadBody(pending_, len); !r) co_return Fail(r.error());
    pending_.resize(len);
    co_return Result<void>{};
  }

  size_t TakePending(Bytes p) {
    size_t n = std::min(p.size(), pending_.size() - pending_off_);
    std::memcpy(p.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    return n;
  }

  // b has the header room in front and the tag room behind its payload.
  Task<Result<void>> SealAndSend(buf::Buffer b) {
    size_t len = b.Len();
    auto tag = Seal(key_, b.Bytes());
    auto h = b.ExtendHeader(kHeader);
    h[0] = static_cast<uint8_t>(len >> 8);
    h[1] = static_cast<uint8_t>(len);
    if (b.FreeLen() < kTag) b.OverCap(kTag - b.FreeLen());
    std::memcpy(b.Extend(kTag).data(), tag.data(), kTag);
    ++frames;
    co_return co_await conn_->WriteBuffer(std::move(b));
  }

  uint8_t key_;
  bool offer_;
  size_t max_;
  std::vector<uint8_t> pending_;
  size_t pending_off_ = 0;
};

}  // namespace zarvo::net::testutil
