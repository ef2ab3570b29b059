#include "engine/transport/sudoku/tunnel/auth.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/common/text/encoding.h"
#include "engine/common/text/unicode.h"
#include "lib/crypto/kdf.h"

namespace zarvo::sudokutunnel {

namespace {

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string UpperMethod(std::string_view method) {
  std::string m(text::TrimSpace(method));
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m.empty() ? "GET" : m;
}

bool EqualConstantTime(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= a[i] ^ b[i];
  return d == 0;
}

}  // namespace

TunnelAuth::TunnelAuth(std::string_view key, std::chrono::seconds skew)
    : skew_(skew.count() > 0 ? skew : std::chrono::seconds(60)) {
  std::string material = "sudoku-httpmask-auth-v1:";
  material += text::TrimSpace(key);
  auto h = crypto::Hash(crypto::Digest::SHA256, AsBytes(material));
  std::copy_n(h.begin(), key_.size(), key_.begin());
}

std::array<uint8_t, 16> TunnelAuth::Sign(std::string_view mode, std::string_view method,
                                         std::string_view path, const uint8_t time[8]) const {
  std::vector<uint8_t> msg;
  auto add = [&msg](std::string_view s) { msg.insert(msg.end(), s.begin(), s.end()); };
  add(mode);
  msg.push_back(0);
  add(UpperMethod(method));
  msg.push_back(0);
  add(text::TrimSpace(path));
  msg.push_back(0);
  msg.insert(msg.end(), time, time + 8);
  auto mac = crypto::Hmac(crypto::Digest::SHA256, key_, msg);
  std::array<uint8_t, 16> out{};
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              Clock::time_point now) const {
  const auto secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::array<uint8_t, 24> tok{};
  for (int i = 0; i < 8; ++i) tok[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  auto sig = Sign(mode, method, path, tok.data());
  std::copy(sig.begin(), sig.end(), tok.begin() + 8);
  return text::RawURLEncoding.EncodeToString(std::span<const uint8_t>(tok));
}

bool TunnelAuth::VerifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, Clock::time_point now) const {
  std::string_view v = text::TrimSpace(value);
  if (v.empty()) return false;
  if (v.size() > 7) {
    std::string head(v.substr(0, 7));
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "bearer ") v = text::TrimSpace(v.substr(7));
  }
  if (v.empty()) return false;
  auto raw = text::RawURLEncoding.DecodeString(v);
  if (!raw || raw->size() != 24) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(raw->data());
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | b[i];
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared in unsigned arithmetic, so a time far off either way is
  // refused without overflow.
  const auto nowU = static_cast<uint64_t>(secs);
  const uint64_t diff = nowU > ts ? nowU - ts : ts - nowU;
  if (diff > static_cast<uint64_t>(skew_.count())) return false;
  auto sig = Sign(mode, method, path, b);
  return EqualConstantTime(sig.data(), b + 8, sig.size());
}

std::shared_ptr<const TunnelAuth> NewTunnelAuth(std::string_view key, std::chrono::seconds skew) {
  if (key.empty()) return nullptr;
  return std::make_shared<TunnelAuth>(key, skew);
}

}  // namespace zarvo::sudokutunnel
