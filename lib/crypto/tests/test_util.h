// Helpers shared by the crypto tests: hex, deterministic bytes, and the
// answers of independent reference implementations.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/aead.h"
#include "tests/support/dirs.h"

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

inline std::filesystem::path OracleDir() { return std::filesystem::path(zarvo::testing::TestDataDir()) / "oracle"; }

// Answers of independent implementations (oracle/oracle.mjs under node, with
// the pinned npm packages of oracle/package.json), one line per request.
//
// The tests read recorded answers (oracle/answers.txt: the first 32 hex
// digits of the request's SHA-256, a space, the answer), so they need
// neither node nor the packages and can never skip for want of them. A
// request without a recorded answer fails the test: either a case was added
// or changed (record again with scripts/record-oracle.sh, which runs the
// tests with ZARVO_ORACLE=record to ask node and rewrite the file), or the
// request carries our own output (a public key, a ciphertext) and that
// output changed, which is a fault.
struct OracleAnswer {
  std::vector<std::string> lines;
  bool ok = false;
};

inline std::string OracleKey(const std::string& request) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(request.data()), request.size(), digest);
  return ToHex(ConstBytes(digest, 16));
}

inline std::filesystem::path OracleAnswersFile() { return OracleDir() / "answers.txt"; }

// The recorded answers by request key; nothing when the file cannot be read.
inline const std::optional<std::map<std::string, std::string>>& RecordedOracleAnswers() {
  static const std::optional<std::map<std::string, std::string>> answers =
      []() -> std::optional<std::map<std::string, std::string>> {
    std::ifstream f(OracleAnswersFile());
    if (!f) return std::nullopt;
    std::map<std::string, std::string> m;
    std::string line;
    while (std::getline(f, line)) {
      const size_t sp = line.find(' ');
      if (sp != std::string::npos) m.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return m;
  }();
  return answers;
}

// Runs the oracle under node for the requests and appends what it answers to
// the recorded answers.
inline OracleAnswer RecordOracleAnswers(const std::vector<std::string>& requests) {
  const auto dir = OracleDir();
  OracleAnswer a;
  std::random_device rd;
  auto file = std::filesystem::temp_directory_path() /
              ("zarvo-crypto-oracle-" + std::to_string(rd()) + std::to_string(rd()) + ".txt");
  {
    std::ofstream f(file);
    for (const auto& r : requests) f << r << '\n';
  }
  const std::string cmd = "node " + (dir / "oracle.mjs").string() + " " + file.string();
  FILE* p = popen(cmd.c_str(), "r");
  std::string cur;
  if (p) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) cur.append(buf, n);
  }
  const int rc = p ? pclose(p) : -1;
  std::filesystem::remove(file);
  if (rc != 0) {
    ADD_FAILURE() << "oracle failed (is node installed, and npm ci run in " << dir.string() << "?): " << cmd;
    return a;
  }
  size_t start = 0;
  for (size_t i = 0; i < cur.size(); ++i)
    if (cur[i] == '\n') {
      a.lines.push_back(cur.substr(start, i - start));
      start = i + 1;
    }
  if (a.lines.size() != requests.size()) {
    ADD_FAILURE() << "oracle gave " << a.lines.size() << " answers to " << requests.size() << " requests";
    return a;
  }
  std::ofstream out(OracleAnswersFile(), std::ios::app);
  for (size_t i = 0; i < requests.size(); ++i) out << OracleKey(requests[i]) << ' ' << a.lines[i] << '\n';
  a.ok = static_cast<bool>(out.flush());
  if (!a.ok) ADD_FAILURE() << "cannot write " << OracleAnswersFile().string();
  return a;
}

inline OracleAnswer AskOracle(const std::vector<std::string>& requests) {
  if (const char* mode = std::getenv("ZARVO_ORACLE"); mode && std::string_view(mode) == "record")
    return RecordOracleAnswers(requests);
  const auto& recorded = RecordedOracleAnswers();
  if (!recorded) {
    // A file that is not there is a fault of the checkout or the build, not
    // a case to record again.
    ADD_FAILURE() << "cannot read the recorded answers " << OracleAnswersFile().string();
    return {};
  }
  OracleAnswer a;
  size_t missing = 0;
  const std::string* first_missing = nullptr;
  for (const auto& r : requests) {
    auto it = recorded->find(OracleKey(r));
    if (it == recorded->end()) {
      if (!missing++) first_missing = &r;
      continue;
    }
    a.lines.push_back(it->second);
  }
  if (missing) {
    ADD_FAILURE() << missing << " of " << requests.size() << " requests have no recorded answer in "
                  << OracleAnswersFile().string()
                  << ": a new or changed case needs scripts/record-oracle.sh; a request that carries our "
                     "own output means that output changed. First: "
                  << first_missing->substr(0, 200);
    return {};
  }
  a.ok = true;
  return a;
}

// Ends the test when the answers are not there (the failure is recorded).
#define ZARVO_ORACLE_OR_RETURN(answer) \
  if (!(answer).ok) return

// The first 32 bytes of v (at least that long) as a fixed-size seed or message.
inline std::span<const uint8_t, 32> Span32(const std::vector<uint8_t>& v) { return std::span<const uint8_t, 32>(v.data(), 32); }

}  // namespace zarvo::crypto::testing
