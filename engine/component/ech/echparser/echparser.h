// Parser of an ECHConfigList (the `ech` value of a DNS HTTPS record) into
// records. Version 0xfe0d entries are parsed, other versions skipped. Every
// read is bounds-checked against its entry: no field reads past the entry's
// declared length.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::echparser {

inline constexpr uint16_t kVersionECH = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // header and contents: Length + 4 bytes
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// The payload of a malformed-entry error (As<EchConfigErr>(err)).
struct EchConfigErr {
  std::string field;  // empty: the entry as a whole
  std::string Text() const;
};
Error NewEchConfigErr(std::string field);

// The records of a list (possibly none), or the first error.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);
// One entry, from its start to the end of the list: (skip, record).
Result<std::pair<bool, ECHConfig>> ParseECHConfig(std::span<const uint8_t> enc);

}  // namespace zarvo::echparser
