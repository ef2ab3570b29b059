// Key method 2: the record each side sends inside the TLS session once an
// epoch's handshake is done, and the derivation of the data-channel keys
// from both records with the TLS 1.0 PRF.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/transport/openvpn/config.h"
#include "engine/transport/openvpn/packet.h"

namespace zarvo::openvpn {

// The cryptographic random source, a parameter so that tests can pin it.
// Empty means the system's source.
using RandomSource = std::function<Result<void>(Bytes)>;
Result<void> FillRandom(const RandomSource& rnd, Bytes out);

// Key sources are secrets: every record wipes its bytes when it dies.
struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{};
  std::array<uint8_t, 32> Random2{};
  ~KeySource();
};

struct KeySource2 {
  KeySource Client;
  KeySource Server;
};

struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options;
  std::string Username;
  std::string Password;
  std::string PeerInfo;
  KeyMethod2Record() = default;
  KeyMethod2Record(const KeyMethod2Record&) = default;
  KeyMethod2Record(KeyMethod2Record&&) = default;
  KeyMethod2Record& operator=(const KeyMethod2Record&) = default;
  KeyMethod2Record& operator=(KeyMethod2Record&&) = default;
  ~KeyMethod2Record();
};

// Send is client to server, receive server to client.
struct KeyMaterial {
  std::vector<uint8_t> SendCipherKey;
  std::vector<uint8_t> SendHMACKey;
  std::vector<uint8_t> RecvCipherKey;
  std::vector<uint8_t> RecvHMACKey;
  KeyMaterial() = default;
  KeyMaterial(const KeyMaterial&) = default;
  KeyMaterial(KeyMaterial&&) = default;
  KeyMaterial& operator=(const KeyMaterial&) = default;
  KeyMaterial& operator=(KeyMaterial&&) = default;
  ~KeyMaterial();
};

// "key method 2 packet too short" and "openvpn string truncated": more
// bytes must be read before the server record can parse.
const Error& ErrKeyMethod2TooShort();
const Error& ErrStringTruncated();

// A record with fresh client key sources and the four strings.
Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo,
                                                   std::string username, std::string password,
                                                   const RandomSource& rnd = {});

// The client record's bytes; "nil key method 2 record" for none.
Result<std::vector<uint8_t>> MarshalClient(const KeyMethod2Record* rec);

// The length of a whole server record at the start of b, or nothing while
// any of its four strings is incomplete.
std::optional<size_t> RecordComplete(ConstBytes b);

struct ParsedServerRecord {
  KeyMethod2Record Record;
  size_t Consumed = 0;
};
// The tolerant parse: a server that leaves out the three trailing strings
// and goes straight on with a control message is accepted.
Result<ParsedServerRecord> ParseServerKeyMethod2RecordConsumed(ConstBytes b);

// One attempt at the server record in the buffered TLS plaintext: the
// record and how many bytes it took (what follows stays buffered for the
// push reader), nothing while more bytes must be read, or the error that
// ends the handshake.
Result<std::optional<ParsedServerRecord>> takeServerKeyMethod2Record(ConstBytes buf);

// Both sides' sources, the two 8-byte session ids and the cipher key
// length (16, 24 or 32).
Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& sources, const SessionID& clientSession,
                                            const SessionID& serverSession, size_t keyLen);

// The options string the server compares with its own.
std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO);

// The peer info: IV_VER, IV_PROTO, IV_LZO, IV_CIPHERS, then the user's
// entries in byte order of their keys. peerInfo may be null.
std::string InstallScriptPeerInfo(std::string_view cipher, std::span<const std::string> dataCiphers,
                                  std::string_view compLZO, const std::map<std::string, std::string>* peerInfo);

// The cipher the options string and the peer info name: the first entry
// of DataCiphers (normalised) when there is one, else Cipher.
std::string keyMethod2Cipher(const ClientConfig& cfg);

// The client record of the next epoch, built from the configuration and
// the current credentials (an auth-token once the server pushed one). Its
// bytes carry the password: they are wiped with the record.
struct ClientKeyMethod2 {
  KeyMethod2Record Record;
  std::vector<uint8_t> Bytes;
  ClientKeyMethod2() = default;
  ClientKeyMethod2(const ClientKeyMethod2&) = default;
  ClientKeyMethod2(ClientKeyMethod2&&) = default;
  ClientKeyMethod2& operator=(const ClientKeyMethod2&) = default;
  ClientKeyMethod2& operator=(ClientKeyMethod2&&) = default;
  ~ClientKeyMethod2();
};
Result<ClientKeyMethod2> BuildClientKeyMethod2(const ClientConfig& cfg, std::string username, std::string password,
                                               const RandomSource& rnd = {});

// Keys are derived 32 bytes long and cut to the negotiated cipher's
// length: 32 for the 256-bit names and ChaCha20-Poly1305, 24 for the
// 192-bit names, 16 for every other. The HMAC keys stay as derived.
size_t dataCipherKeyLength(std::string_view cipher);
void shortenCipherKeys(KeyMaterial& km, std::string_view cipher);

namespace detail {

struct StringRead {
  std::string Text;
  size_t Offset = 0;
};
// A length-prefixed string at off; a trailing zero byte is dropped.
Result<StringRead> readOpenVPNString(ConstBytes b, size_t off);
Result<StringRead> readKM2TrailingString(ConstBytes b, size_t off);
bool looksLikeFollowingTLSControl(ConstBytes b);
// The TLS 1.0 PRF of RFC 2246 with the seed given in up to four parts.
std::vector<uint8_t> openvpnPRF(ConstBytes secret, std::string_view label, std::initializer_list<ConstBytes> seed,
                                size_t length);

}  // namespace detail

}  // namespace zarvo::openvpn
