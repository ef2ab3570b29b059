// A scratch file for fuzz targets that must hand their input to code
// reading a path: in a memory-backed folder where there is one (the file
// is rewritten on every run), named per process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zarvo::testing {

inline std::string ScratchFile(std::string_view stem) {
  std::error_code ec;
  std::filesystem::path dir =
      std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
  return (dir / (std::string(stem) + "-" + std::to_string(std::rand()))).string();
}

inline void WriteScratch(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace zarvo::testing
