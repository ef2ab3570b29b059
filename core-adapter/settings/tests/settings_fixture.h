// A private temporary folder per test, removed afterwards, and helpers for
// the core's error records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core-adapter/protocol/api_error.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarvo-settings-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// "CODE message" of an error carrying the core's record, else "<text>".
inline std::string Describe(const Error& e) {
  if (const protocol::APIError* a = protocol::AsAPIError(e)) return a->code + " " + a->message;
  return "<" + e.Text() + ">";
}

template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? std::string("ok") : Describe(r.error());
}

// The smallest profile the settings accept: no proxies, everything direct.
inline constexpr std::string_view kProfile = "proxies: []\nrules: ['MATCH,DIRECT']\n";

}  // namespace zarvo::coreadapter::testing
