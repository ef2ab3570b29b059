/*
 * Works out how many bytes may still go to an unvalidated peer, and seals and opens address
 * tokens. A token is a fresh nonce followed by the AEAD output over a small record in fixed order;
 * the caller's address bytes go in as associated data, so Open needs the same bytes that Seal got.
 * The record has no field tags or version, so Seal and Open must change together.
 */
#include "lib/quic/address_validation.h"

#include <cstdlib>

#include "lib/crypto/aeads.h"

namespace zarvo::quic {

uint64_t AmplificationLimit::Allowance() const {
  if (validated_) return ~uint64_t{0};
  // With 1200 bytes received and 3000 sent the budget is 3600 and 600 remain; at or past the
  // budget the answer is 0 rather than a wrapped difference.
  uint64_t budget = 3 * received_;
  return budget > sent_ ? budget - sent_ : 0;
}

namespace {

constexpr size_t kTokenNonce = 12;
constexpr size_t kTokenTag = 16;

}  // namespace

TokenSealer::TokenSealer(const std::array<uint8_t, 32>& key) {
  auto a = crypto::NewChaCha20Poly1305(key);
  if (!a) std::abort();  // a 32-byte key cannot fail
  aead_ = std::move(*a);
}

std::vector<uint8_t> TokenSealer::Seal(const TokenContents& c, ConstBytes address, SeededRandom& rng) const {
  std::vector<uint8_t> plain;
  Writer w(plain);
  w.U8(static_cast<uint8_t>(c.kind));
  w.U32(static_cast<uint32_t>(static_cast<uint64_t>(c.issued) >> 32));
  w.U32(static_cast<uint32_t>(c.issued));
  w.U8(static_cast<uint8_t>(c.original_dcid.size()));
  w.Bytes(c.original_dcid.Bytes());
  w.U8(static_cast<uint8_t>(c.retry_scid.size()));
  w.Bytes(c.retry_scid.Bytes());
  std::vector<uint8_t> out(kTokenNonce + plain.size() + kTokenTag);
  rng.Fill(MutableBytes(out.data(), kTokenNonce));
  aead_->Seal(MutableBytes(out.data() + kTokenNonce, plain.size() + kTokenTag),
              ConstBytes(out.data(), kTokenNonce), plain, address);
  return out;
}

expected<TokenContents, TokenError> TokenSealer::Open(ConstBytes token, ConstBytes address, Time now) const {
  // At least one byte of plaintext is required, so the shortest token tried has 29 bytes.
  if (token.size() < kTokenNonce + kTokenTag + 1) return unexpected(TokenError::Invalid);
  std::vector<uint8_t> plain(token.size() - kTokenNonce - kTokenTag);
  if (!aead_->Open(plain, token.first(kTokenNonce), token.subspan(kTokenNonce), address)) {
    return unexpected(TokenError::Invalid);
  }
  Reader r(plain);
  TokenContents c;
  uint8_t kind = 0, len = 0;
  uint32_t hi = 0, lo = 0;
  ConstBytes odcid, rscid;
  if (!r.U8(kind) || kind > 1 || !r.U32(hi) || !r.U32(lo) || !r.U8(len) || !r.Bytes(len, odcid) ||
      !ConnectionID::FromBytes(odcid, c.original_dcid) || !r.U8(len) || !r.Bytes(len, rscid) ||
      !ConnectionID::FromBytes(rscid, c.retry_scid) || !r.Empty()) {
    return unexpected(TokenError::Invalid);
  }
  c.kind = static_cast<TokenKind>(kind);
  c.issued = static_cast<Time>(uint64_t{hi} << 32 | lo);
  Duration lifetime = c.kind == TokenKind::Retry ? kRetryTokenLifetime : kNewTokenLifetime;
  // Testing for a future stamp first keeps the age below from being negative.
  if (c.issued > now || now - c.issued > lifetime) return unexpected(TokenError::Expired);
  return c;
}

}  // namespace zarvo::quic
