// The memory-conservative scan over an arbitrary file: an error or one
// entry's encoding, which must begin with the code field it was found by.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/component/geodata/memconservative/memconservative.h"

using namespace zarvo;

namespace {
// A memory-backed folder where there is one: the input is written to a
// file on every run.
std::filesystem::path ScratchDir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}
}  // namespace

namespace {
std::string& FilePath() {
  static std::string p =
      (ScratchDir() / ("scan-fuzz-" + std::to_string(std::rand()) + ".dat")).string();
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream f(FilePath(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* code : {"cn", "", "a"}) {
    auto r = memconservative::Decode(FilePath(), code);
    if (r) {
      if (r->empty() || (*r)[0] != '\x0a' || r->size() > size) abort();
      (void)router::UnmarshalGeoSite(*r);
    }
  }
  return 0;
}
