// The legacy HTTP mask: one fake browser request header written ahead of
// the Sudoku stream, and its consumption on the server; with the tables and
// the path-root and tunnel-mode rules the HTTP tunnel shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::httpmask {

using net::Task;

inline constexpr std::array<std::string_view, 10> kPaths = {
    "/api/v1/upload", "/data/sync",    "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",     "/stream",     "/ws"};

// The bound of a consumed header: real mask headers are far below it.
inline constexpr size_t kMaxHeaderBytes = 32768;

// "http header too large"
const Error& ErrHeaderTooLarge();
// "bufio: buffer full"
const Error& ErrBufferFull();

// A buffered reader over a connection (a fixed buffer, as bufio's).
class BufReader {
 public:
  BufReader(net::ConnPtr c, size_t size) : c_(std::move(c)), buf_(size) {}
  // The next n bytes without taking them (n within the buffer).
  Task<Result<net::ConstBytes>> Peek(size_t n);
  // Up to and including the next line feed, and the error that cut it
  // short: a line longer than the buffer ends with ErrBufferFull(), the end
  // of the stream with its error; the bytes taken are in `bytes` either way.
  struct Line {
    std::vector<uint8_t> bytes;
    std::optional<Error> err;
  };
  Task<Line> ReadLine();
  Task<Result<size_t>> Read(net::Bytes p);
  // The bytes held now, and taking them.
  net::ConstBytes Buffered() const { return {buf_.data() + r_, w_ - r_}; }
  std::vector<uint8_t> TakeBuffered();
  const net::ConnPtr& conn() const { return c_; }

 private:
  Task<Result<void>> Fill();
  net::ConnPtr c_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
};

// Writes one random request header (8 in 10 POST, else a WebSocket-looking
// GET) in one write.
Task<Result<void>> WriteRandomRequestHeaderWithPathRoot(net::ConnPtr w, std::string host,
                                                        std::string path_root);
// The header as it would be written, from the given generator.
std::string BuildRandomRequestHeader(std::mt19937_64& rng, std::string_view host, std::string_view path_root);

// One value of each browser header table, drawn afresh (the tunnel's
// requests carry them).
struct BrowserHeaders {
  std::string_view UserAgent, Accept, AcceptLanguage, AcceptEncoding;
};
BrowserHeaders RandomBrowserHeaders();

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> b);

// Reads one request header to its blank line: the bytes taken, and an
// error. Every byte taken from the reader is in the result, also on failure
// (a fallback replays them). Stops at kMaxHeaderBytes.
Task<std::pair<std::vector<uint8_t>, std::optional<Error>>> ConsumeHeader(BufReader* r);

std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);
std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view path);
std::string NormalizeTunnelMode(std::string_view mode);
std::string TrimPortForHost(std::string_view host);

}  // namespace zarvo::httpmask
