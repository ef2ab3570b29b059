#include "engine/component/geodata/standard/standard.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/constant/path/path.h"

namespace zarvo::standard {

Result<std::string> ReadFile(const std::string& path) {
  errno = 0;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    int e = errno ? errno : ENOENT;
    return Fail(Error::FromCode(std::error_code(e, std::generic_category()), "open " + path));
  }
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Fail(Error("read " + path + ": input/output error"));
  return data;
}

Result<std::string> ReadAsset(std::string_view name) {
  return ReadFile(path::Path().HomeDir() + "/" + std::string(name));
}

Result<std::vector<router::CIDR>> Loader::LoadIPByBytes(std::string_view geoipBytes, std::string_view country) {
  auto list = router::UnmarshalGeoIPList(geoipBytes);
  if (!list) return Fail(list.error());
  for (auto& e : list->Entry) {
    if (text::EqualFold(e.CountryCode, country)) return std::move(e.Cidr);
  }
  return Fail(text::Errorf("country %s not found", country));
}

Result<std::vector<router::CIDR>> Loader::LoadIPByPath(std::string_view filename, std::string_view country) {
  auto b = ReadAsset(filename);
  if (!b) return Fail(text::Errorf("failed to open file: %s, base error: %s", filename, b.error().Text()));
  return LoadIPByBytes(*b, country);
}

Result<std::vector<router::Domain>> Loader::LoadSiteByBytes(std::string_view geositeBytes, std::string_view list) {
  auto l = router::UnmarshalGeoSiteList(geositeBytes);
  if (!l) return Fail(l.error());
  for (auto& e : l->Entry) {
    if (text::EqualFold(e.CountryCode, list)) return std::move(e.Domain);
  }
  return Fail(text::Errorf("list %s not found", list));
}

Result<std::vector<router::Domain>> Loader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  auto b = ReadAsset(filename);
  if (!b) return Fail(text::Errorf("failed to open file: %s, base error: %s", filename, b.error().Text()));
  return LoadSiteByBytes(*b, list);
}

}  // namespace zarvo::standard
