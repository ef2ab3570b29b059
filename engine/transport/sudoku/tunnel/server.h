// The tunnel server: the first look at every connection a Sudoku server
// accepts while its HTTP mask runs in a tunnel mode. Raw Sudoku bytes and
// plain HTTP requests (a legacy mask header) pass through with every byte
// replayed; tunnel requests are answered over HTTP/1.1, one request per
// connection, and those that open or carry a stream hand the Sudoku server
// a stream connection; the rest is refused (or, with a fallback, passed on
// marked refused).
//
// Sessions of the split modes live in a map by token; each joins its HTTP
// requests to the Sudoku server through a half pipe. Uploads are numbered:
// a batch below the next number is a retransmission (200, dropped), one
// above is a gap (409, kept for the client to retry in order).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/transport/sudoku/tunnel/auth.h"
#include "engine/transport/sudoku/tunnel/halfpipe.h"
#include "engine/transport/sudoku/tunnel/tunnel.h"

namespace zarvo::sudokutunnel {

enum class HandleResult { PassThrough = 0, Tunnel = 1, Done = 2 };

struct HandleOutcome {
  HandleResult result = HandleResult::Done;
  net::ConnPtr conn;
};

struct TunnelServerOptions {
  std::string Mode;
  std::string PathRoot;
  std::string AuthKey;
  std::chrono::seconds AuthSkew{0};
  bool PassThroughOnReject = false;
  std::chrono::milliseconds PullReadTimeout{0};  // 10 s when zero or less
  std::chrono::milliseconds SessionTTL{0};       // 120 s when zero or less
  std::optional<TunnelServerEarlyHandshake> EarlyHandshake;
  // Tests: the wall clock of the request tokens.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// The largest request header taken; the first look at a connection ends
// after kClassifyTimeout.
inline constexpr size_t kMaxRequestHeader = 32768;
inline constexpr std::chrono::seconds kClassifyTimeout{15};
// A push writes its batch into the session within this, or the session ends.
inline constexpr std::chrono::seconds kUploadWriteTimeout{30};
// Upload bodies: the stream codec refuses more; the poll codec's text is
// refused past the same size (its decoded batch is smaller still).
inline constexpr size_t kMaxUploadBody = 1 << 20;

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  static std::shared_ptr<TunnelServer> New(TunnelServerOptions opts);

  // An error comes only with Done.
  Task<Result<HandleOutcome>> HandleConn(net::ConnPtr c);

  // Sessions alive now; for tests.
  size_t Sessions() const;

  struct Session;
  struct Request;

  explicit TunnelServer(TunnelServerOptions opts);

 private:
  using RequestPtr = std::shared_ptr<Request>;
  Task<Result<HandleOutcome>> Reject(RequestPtr r, int code, std::string_view text);
  Task<Result<HandleOutcome>> HandleSession(RequestPtr r, bool poll);
  Task<Result<HandleOutcome>> HandleWS(RequestPtr r);
  Task<Result<HandleOutcome>> Authorize(RequestPtr r, std::vector<uint8_t> early);
  Task<Result<HandleOutcome>> Upload(RequestPtr r, bool poll, std::string token, std::string query);
  Task<Result<HandleOutcome>> Pull(RequestPtr r, bool poll, std::string token);
  Task<Result<HandleOutcome>> StreamOne(RequestPtr r);

  std::shared_ptr<Session> Lookup(const std::string& token, bool touch);
  void Add(const std::string& token, std::shared_ptr<Session> s, const net::Executor& ex);
  void CloseSession(const std::string& token);
  void HalfClose(const std::string& token, bool uplink);
  void Shutdown(const std::shared_ptr<Session>& s);
  static Task<void> Reap(std::shared_ptr<TunnelServer> self, std::string token, std::shared_ptr<Session> s);
  Task<Result<void>> WriteUpload(std::shared_ptr<Session> s, std::string token, uint64_t seq,
                                 std::vector<uint8_t> batch);
  bool Accepts(std::string_view kind) const;

  std::string mode_;
  std::string root_;
  std::shared_ptr<const TunnelAuth> auth_;
  bool passThrough_;
  std::chrono::milliseconds pullTimeout_;
  std::chrono::milliseconds ttl_;
  std::optional<TunnelServerEarlyHandshake> early_;
  std::function<std::chrono::system_clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

// The standard reason phrase and the short answer of the tunnel server.
std::string ShortAnswer(int code, std::string_view body);

}  // namespace zarvo::sudokutunnel
