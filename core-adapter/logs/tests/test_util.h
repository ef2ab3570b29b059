// Helpers shared by the log tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zarvo::coreadapter::logs::testutil {

// The whole file at path ("" when it cannot be opened).
inline std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// text split at newlines, without them.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace zarvo::coreadapter::logs::testutil
