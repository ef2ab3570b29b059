// One data-channel key: the two directions' ciphers of a key epoch, the
// sending packet-id counter and the receiving replay window. AEAD (AES-GCM,
// ChaCha20-Poly1305) with the implicit IV, or AES-CBC with an HMAC.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "engine/transport/openvpn/keys.h"
#include "lib/crypto/kdf.h"

namespace zarvo::openvpn {

// The keep-alive message, sent as an ordinary data payload and dropped on
// receipt; never LZO-framed.
inline constexpr std::array<uint8_t, 16> kPingPayload = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                                         0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};
// The peer id that means none: the one-byte P_DATA_V1 header is used.
inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
// The last packet id a key sends; a renegotiation must come first.
inline constexpr uint32_t kLastDataPacketID = 0xFF000000;

// "openvpn data packet id reached rekey threshold"
const Error& ErrPacketIDThreshold();

struct DataAuth {
  crypto::Digest Digest;
  size_t Size = 0;
};
// The CBC and tls-auth digest; "unsupported openvpn auth %q" otherwise.
Result<DataAuth> newDataChannelAuth(std::string_view name);

class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // One complete data packet holding payload.
  Result<std::vector<uint8_t>> Encrypt(ConstBytes payload);
  // The payload of one received data packet. Authentication comes first;
  // only an authentic packet moves the replay window.
  Result<std::vector<uint8_t>> Decrypt(ConstBytes packet);

  void MarkPeerActive();
  bool PeerActive() const;

  uint8_t KeyID() const { return keyID_; }
  uint32_t PeerID() const { return peerID_; }
  ConstBytes Header() const { return ConstBytes(header_.data(), headerLen_); }

 private:
  struct Dir;
  friend struct DataChannelAccess;
  friend Result<std::unique_ptr<DataChannel>> NewDataChannel(const KeyMaterial*, std::string_view,
                                                             std::string_view, uint32_t, uint8_t,
                                                             RandomSource);
  DataChannel();

  Result<uint32_t> nextPacketID();
  Result<void> acceptPacketID(uint32_t id);
  Result<void> fillCBCIV(Bytes out);
  Result<std::vector<uint8_t>> encryptAEAD(ConstBytes payload);
  Result<std::vector<uint8_t>> encryptCBC(ConstBytes payload);
  Result<std::vector<uint8_t>> decryptAEAD(ConstBytes packet, size_t hdr);
  Result<std::vector<uint8_t>> decryptCBC(ConstBytes packet, size_t hdr);

  std::unique_ptr<Dir> send_, recv_;
  bool aead_ = false;
  size_t authSize_ = 0;
  uint8_t keyID_ = 0;
  uint32_t peerID_ = kNoPeerID;
  std::array<uint8_t, 4> header_{};
  size_t headerLen_ = 1;
  RandomSource rnd_;

  mutable std::mutex mu_;
  uint32_t sendPacketID_ = 0;
  bool recvEvidence_ = false;
  uint32_t recvHighest_ = 0;
  uint64_t recvWindow_ = 0;
  bool recvSeen_ = false;

  std::mutex randMu_;
  std::vector<uint8_t> randBuf_;
  size_t randOffset_ = 0;
};

// The key material of one epoch, the negotiated cipher, the auth digest
// (CBC only), the pushed peer id (kNoPeerID for none) and the key id.
Result<std::unique_ptr<DataChannel>> NewDataChannel(const KeyMaterial* km, std::string_view cipher,
                                                    std::string_view auth, uint32_t peerID, uint8_t keyID,
                                                    RandomSource rnd = {});

namespace detail {
// The header length of a data packet (1 or 4).
Result<size_t> dataPacketHeaderSize(ConstBytes packet);
Result<void> pkcs7Unpad(std::vector<uint8_t>& data);
}  // namespace detail

}  // namespace zarvo::openvpn
