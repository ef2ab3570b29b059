// The configuration of one OpenVPN client connection: the subset of OpenVPN
// this client speaks, normalised and checked once by Prepare, then shared
// read-only by every part of the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::openvpn {

// The same spellings as the key-exchange and data-channel files.
using ConstBytes = std::span<const uint8_t>;
using Bytes = std::span<uint8_t>;
using Duration = std::chrono::nanoseconds;

struct ClientConfig {
  std::string RemoteHost;
  uint16_t RemotePort = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  // PEM texts and key files as given (raw bytes in a string).
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSAuth;
  std::string TLSCrypt;
  std::string KeyDirection;
  std::string Username;
  std::string Password;
  // Sent in byte order of the names.
  std::map<std::string, std::string> PeerInfo;
  Duration PingInterval{0};
  Duration PingRestart{0};
  Duration TransitionWindow{0};
  bool TransitionWindowSet = false;
  // Filled by Prepare.
  std::vector<uint8_t> TLSCryptKey;
  std::vector<uint8_t> TLSAuthKey;
  std::vector<uint8_t> TLSCryptV2Key;
  std::vector<uint8_t> TLSCryptV2WrappedKey;
  std::string TLSCryptV2;
  std::vector<std::string> DataCiphers;
  std::string FallbackCipher;

  // host:port for the dial; an IPv6 literal in brackets.
  std::string RemoteAddress() const;
  // The data cipher to use once the server's push reply is known; the
  // server's order wins. Changes nothing.
  Result<std::string> NegotiateCipher(const std::vector<std::string>& server_ciphers,
                                      std::string_view server_cipher) const;
};

// Normalises, checks the subset and decodes the static keys; run once,
// before the record is shared. Fields rewritten before a failure stay so.
Result<void> Prepare(ClientConfig* cfg);
// The subset checks alone, on normalised fields; the first failure.
Result<void> ValidateInstallScriptSubset(const ClientConfig* cfg);

// The 256 bytes of an OpenVPN static key file.
Result<std::vector<uint8_t>> DecodeStaticKey(std::string_view text);

struct TLSCryptV2ClientKey {
  std::vector<uint8_t> Key;         // 256 bytes
  std::vector<uint8_t> WrappedKey;  // opaque, passed on unchanged
};
Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view text);

// Canonical spellings; never fail (an unknown value comes back trimmed and
// re-cased, for the subset check to refuse).
std::string normalizeProto(std::string_view v);
std::string normalizeCipher(std::string_view v);
std::string normalizeAuth(std::string_view v);
std::string normalizeCompLZO(std::string_view v);

// One of the seven data ciphers (canonical spelling).
bool supportedCipher(std::string_view canonical);

}  // namespace zarvo::openvpn
