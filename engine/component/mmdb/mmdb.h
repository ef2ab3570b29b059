// The country and ASN IP databases (MaxMind DB files, read with
// libmaxminddb). Each is opened once per process on first use; ReloadIP /
// ReloadASN re-arm the opener after the file was replaced, without closing
// a reader still in use (a reader is freed when its last holder lets go).
//
// A database that cannot be opened is logged at error level and answers
// "no data" (rules do not match) until its opener is re-armed: it never
// ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::mmdb {

// Fixed when the country database is opened, from its database-type text.
enum class DatabaseType : uint8_t {
  typeMaxmind = 0,  // any other text: country -> iso_code
  typeSing = 1,     // "sing-geoip": the record is a text
  typeMetaV0 = 2,   // "Orvo-geoip0": a text or a list of texts
};

// An open database; closed when the last holder lets go.
class Reader;
using ReaderPtr = std::shared_ptr<const Reader>;

// Opens a MaxMind DB file.
Result<ReaderPtr> Open(const std::string& path);
// The database-type text the file declares.
std::string DatabaseTypeText(const Reader& r);

struct IPReader {
  ReaderPtr reader;  // none: the database could not be opened
  DatabaseType databaseType = DatabaseType::typeMaxmind;

  // Country codes of an address given as 4 (IPv4) or 16 bytes. Any lookup
  // failure (no data, wrong length, damaged record) is the empty list.
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const;
};

struct ASNReader {
  ReaderPtr reader;

  // (number as decimal text, organisation). GeoLite2-style databases give
  // ("0", "") for an address without a record; other types give two empty
  // texts (an unknown type logs "Unsupported ASN type: %s").
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const;
};

IPReader IPInstance();
ASNReader ASNInstance();
void ReloadIP();
void ReloadASN();

// Whether the file opens as a MaxMind DB (closed again at once).
bool Verify(const std::string& path);

// An IPReader over an open database, its kind taken from the type text.
IPReader NewIPReader(ReaderPtr r);

}  // namespace zarvo::mmdb
