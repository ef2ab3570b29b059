// Runs a shell command and returns what it printed on standard output (the
// lmdb and age tools in tests).
#pragma once

#include <cstdio>
#include <string>

namespace zarvo::testing {

inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace zarvo::testing
