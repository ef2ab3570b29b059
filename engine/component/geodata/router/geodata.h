// The records of the GeoIP and GeoSite list files and their decoder.
//
// A list file is a proto3 encoding of GeoIPList or GeoSiteList. The schema
// has seven small messages, so a hand-written wire decoder reads them: wire
// types are checked per field, unknown fields skipped, strings must be valid
// UTF-8, and no length is trusted beyond the bytes that follow it. The
// memory-conservative loader reads the same encoding entry by entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::router {

enum class Domain_Type : int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };

struct Domain_Attribute {
  std::string Key;
  // Domain_Attribute_BoolValue or Domain_Attribute_IntValue, or unset.
  std::variant<std::monostate, bool, int64_t> TypedValue;
  const std::string& GetKey() const { return Key; }
};

struct Domain {
  Domain_Type Type = Domain_Type::Plain;
  std::string Value;
  std::vector<Domain_Attribute> Attribute;
};

struct GeoSite {
  std::string CountryCode;
  std::vector<router::Domain> Domain;
};

struct GeoSiteList {
  std::vector<GeoSite> Entry;
};

struct CIDR {
  std::string Ip;  // 4 or 16 bytes, network order
  uint32_t Prefix = 0;
};

struct GeoIP {
  std::string CountryCode;
  std::vector<CIDR> Cidr;
  bool ReverseMatch = false;
};

struct GeoIPList {
  std::vector<GeoIP> Entry;
};

// Decoders of one message each. Errors begin "proto:".
Result<GeoSiteList> UnmarshalGeoSiteList(std::string_view b);
Result<GeoSite> UnmarshalGeoSite(std::string_view b);
Result<GeoIPList> UnmarshalGeoIPList(std::string_view b);
Result<GeoIP> UnmarshalGeoIP(std::string_view b);

// Base-128 varint at the front of b: its value and length, or length 0 when
// it does not decode (cut off, or more than 10 bytes / 64 bits).
struct Varint {
  uint64_t value = 0;
  size_t len = 0;
};
Varint ConsumeVarint(std::string_view b);

}  // namespace zarvo::router
