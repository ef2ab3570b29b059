// TLS 1.2 CBC record protection (RFC 5246 6.2.3.2): AES or 3DES-EDE in CBC
// mode with an explicit IV per record and an HMAC, either MAC-then-encrypt
// or encrypt-then-MAC (RFC 7366). Internal to the record layer.
//
// Opening a MAC-then-encrypt record checks the padding and the MAC without
// an early exit and in time that does not depend on the padding length
// (the Lucky Thirteen attack reads exactly that time): the padding is
// checked with masks, the MAC is taken out of the record with masks over
// every position it could start at, and it is computed by libcrypto's
// constant-time TLS HMAC, which hashes as many blocks whatever the padding
// length. One error ("bad record MAC") stands for every failure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/tlsengine/keyschedule.h"

namespace zarvo::tlsengine {

class CbcCipher {
 public:
  // Keys of one direction: the cipher key and the MAC key.
  static Result<std::unique_ptr<CbcCipher>> New(const CipherSuite& suite, ConstBytes key, ConstBytes mac_key,
                                                bool encrypt_then_mac);
  ~CbcCipher();

  // Appends one record of `type` holding `plain` under sequence number seq.
  void Seal(uint64_t seq, uint8_t type, ConstBytes plain, std::vector<uint8_t>& out);
  // Opens a whole record (header included) into dst, which holds at least
  // OpenedSize(record.size()) bytes and is either the record's own bytes
  // right after the IV or does not overlap it. The content is returned as
  // a view into dst.
  Result<std::span<uint8_t>> Open(uint64_t seq, std::span<const uint8_t> record, uint8_t* dst);
  // What opening a record of this size (header included) writes.
  size_t OpenedSize(size_t record_size) const;
  // The explicit IV before the ciphertext.
  size_t IvSize() const { return block_; }

 private:
  struct Impl;
  explicit CbcCipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  size_t block_ = 16;
};

}  // namespace zarvo::tlsengine
