/*
 * Loads one entry out of a list file: ReadAsset fetches the file from the home directory, the
 * router decoder turns all of it into records, and FindIn picks the entry and moves its ranges or
 * domains out. The ByPath methods only add the file read and then call the ByBytes ones.
 */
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
  // Cleared first so that an old errno is not reported as the reason; if the open sets none,
  // ENOENT stands in.
  errno = 0;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    int e = errno ? errno : ENOENT;
    return Fail(Error::FromCode(std::error_code(e, std::generic_category()), "open " + path));
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Fail(Error("read " + path + ": input/output error"));
  return data;
}

Result<std::string> ReadAsset(std::string_view name) {
  return ReadFile(path::Path().HomeDir() + "/" + std::string(name));
}

namespace {

// The first entry whose code equals `code` (letter case ignored), or the
// not-found text filled with the code.
template <class List, class Field>
auto FindIn(Result<List> list, std::string_view code, Field field, const char* notFound)
    -> Result<std::remove_reference_t<decltype(list->Entry[0].*field)>> {
  if (!list) return Fail(list.error());
  for (auto& e : list->Entry) {
    // Moving out of the entry is fine because list is a by-value parameter that ends with this
    // call. With entries "CN" and "cn" in that order, a search for "cn" returns the first.
    if (text::EqualFold(e.CountryCode, code)) return std::move(e.*field);
  }
  return Fail(text::Errorf(notFound, code));
}

Error OpenFailed(std::string_view filename, const Error& e) {
  return text::Errorf("failed to open file: %s, base error: %s", filename, e.Text());
}

}  // namespace

Result<std::vector<router::CIDR>> Loader::LoadIPByBytes(std::string_view geoipBytes, std::string_view country) {
  return FindIn(router::UnmarshalGeoIPList(geoipBytes), country, &router::GeoIP::Cidr, "country %s not found");
}

Result<std::vector<router::CIDR>> Loader::LoadIPByPath(std::string_view filename, std::string_view country) {
  auto b = ReadAsset(filename);
  if (!b) return Fail(OpenFailed(filename, b.error()));
  // b lives until the call returns, and the result holds copies, not views of it.
  return LoadIPByBytes(*b, country);
}

Result<std::vector<router::Domain>> Loader::LoadSiteByBytes(std::string_view geositeBytes, std::string_view list) {
  return FindIn(router::UnmarshalGeoSiteList(geositeBytes), list, &router::GeoSite::Domain, "list %s not found");
}

Result<std::vector<router::Domain>> Loader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  auto b = ReadAsset(filename);
  if (!b) return Fail(OpenFailed(filename, b.error()));
  return LoadSiteByBytes(*b, list);
}

}  // namespace zarvo::standard
