// Helpers shared by the crypto tests: hex, deterministic bytes, and the
// independent reference implementation run through node.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/aead.h"

namespace zarvo::crypto::testing {

inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

inline std::string ToHex(ConstBytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
// "-" for empty, as the oracle reads it.
inline std::string Arg(ConstBytes b) { return b.empty() ? "-" : ToHex(b); }

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& c : v) c = static_cast<uint8_t>(rng());
  return v;
}

inline std::vector<uint8_t> Counting(size_t n) {  // 0, 1, ..., 250, 0, 1, ...
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// __FILE__ may be relative to the build folder (for cache hits across
// clones) while ctest runs from the tests folder: the source root that ctest
// passes wins.
inline std::filesystem::path OracleDir() {
  if (const char* root = std::getenv("ZARVO_SOURCE_DIR"); root && *root)
    return std::filesystem::path(root) / "lib/crypto/tests/oracle";
  return std::filesystem::path(__FILE__).parent_path() / "oracle";
}

// The reference answers for requests (see oracle/oracle.mjs), or a reason to
// skip when node or the reference packages are not installed.
struct OracleAnswer {
  std::vector<std::string> lines;
  std::string skip;
};

inline OracleAnswer AskOracle(const std::vector<std::string>& requests) {
  const auto dir = OracleDir();
  if (std::system("node --version >/dev/null 2>&1") != 0) return {{}, "node is not installed"};
  if (!std::filesystem::exists(dir / "node_modules/@noble/ciphers") ||
      !std::filesystem::exists(dir / "node_modules/@noble/hashes"))
    return {{}, "reference packages missing: run npm ci --prefix " + dir.string()};
  std::random_device rd;  // several test binaries may ask at once
  auto file = std::filesystem::temp_directory_path() /
              ("zarvo-crypto-oracle-" + std::to_string(rd()) + std::to_string(rd()) + ".txt");
  {
    std::ofstream f(file);
    for (const auto& r : requests) f << r << '\n';
  }
  const std::string cmd = "node " + (dir / "oracle.mjs").string() + " " + file.string();
  OracleAnswer a;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {{}, "cannot start node"};
  std::string cur;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) cur.append(buf, n);
  const int rc = pclose(p);
  std::filesystem::remove(file);
  if (rc != 0) {
    ADD_FAILURE() << "oracle failed: " << cmd;
    return a;
  }
  size_t start = 0;
  for (size_t i = 0; i < cur.size(); ++i)
    if (cur[i] == '\n') {
      a.lines.push_back(cur.substr(start, i - start));
      start = i + 1;
    }
  EXPECT_EQ(a.lines.size(), requests.size());
  return a;
}

#define ZARVO_ORACLE_OR_SKIP(answer) \
  if (!(answer).skip.empty()) GTEST_SKIP() << "independent reference unavailable: " << (answer).skip

}  // namespace zarvo::crypto::testing
