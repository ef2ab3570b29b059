// List-file fixtures encoded by protoc (an encoder independent of ours) from
// the schema below and text-format input. Header-only: the loader and front
// tests use it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::testing {

inline constexpr const char* kGeoProto = R"(syntax = "proto3";
package geo;
message Domain {
  enum Type { Plain = 0; Regex = 1; Domain = 2; Full = 3; }
  Type type = 1;
  string value = 2;
  message Attribute {
    string key = 1;
    oneof typed_value { bool bool_value = 2; int64 int_value = 3; }
  }
  repeated Attribute attribute = 3;
}
message GeoSite { string country_code = 1; repeated Domain domain = 2; }
message GeoSiteList { repeated GeoSite entry = 1; }
message CIDR { bytes ip = 1; uint32 prefix = 2; }
message GeoIP { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3; }
message GeoIPList { repeated GeoIP entry = 1; }
)";

inline std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteWhole(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Encodes text-format `text` as message `type` ("GeoSiteList", "GeoIPList",
// ...). Empty result and a test failure when protoc refuses it.
inline std::string ProtocEncode(const std::string& type, const std::string& text) {
  TempDir dir;
  WriteWhole(dir.File("geo.proto"), kGeoProto);
  WriteWhole(dir.File("in.txt"), text);
  std::string cmd = "cd '" + dir.path() + "' && protoc --encode=geo." + type +
                    " geo.proto < in.txt > out.bin 2> err.txt";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "protoc: " << ReadWhole(dir.File("err.txt"));
    return {};
  }
  return ReadWhole(dir.File("out.bin"));
}

}  // namespace zarvo::testing
