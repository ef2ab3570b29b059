// The request token of the tunnel's WebSocket endpoint: 8 bytes of signing
// time (Unix seconds, big-endian) and the first 16 bytes of an HMAC-SHA-256
// over mode, method, path and that time, in unpadded URL-alphabet base64.
// The key is SHA-256 of "sudoku-httpmask-auth-v1:" and the trimmed key seed.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace zarvo::sudokutunnel {

class TunnelAuth {
 public:
  using Clock = std::chrono::system_clock;
  // skew: the largest accepted clock difference (60 s when zero or less).
  TunnelAuth(std::string_view key, std::chrono::seconds skew);
  // The token text for the request.
  std::string Token(std::string_view mode, std::string_view method, std::string_view path,
                    Clock::time_point now) const;
  // Whether value (possibly "Bearer <token>" in any case) is a good token
  // for the request at now; the signatures are compared in constant time.
  bool VerifyValue(std::string_view value, std::string_view mode, std::string_view method,
                   std::string_view path, Clock::time_point now) const;

 private:
  std::array<uint8_t, 16> Sign(std::string_view mode, std::string_view method, std::string_view path,
                               const uint8_t time[8]) const;
  std::array<uint8_t, 32> key_{};
  std::chrono::seconds skew_;
};

// None for an empty key: then the server takes every request without a
// token (and a client sends none).
std::shared_ptr<const TunnelAuth> NewTunnelAuth(std::string_view key, std::chrono::seconds skew);

}  // namespace zarvo::sudokutunnel
