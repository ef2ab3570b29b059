// The server's own pieces (package-internal). Each protocol has one object:
// server_h1.cpp compiles Boost.Beast, server_h2.cpp nghttp2; server.cpp
// (connection registry, protocol choice) includes neither.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/component/http/server.h"

namespace zarvo::http {

struct Server::Impl {
  Handler handler;
  ServerOptions opts;

  // The connections being served, each with the cancel of its context (the
  // parent of its requests' contexts).
  std::mutex mu;
  bool closed = false;
  uint64_t nextId = 0;
  struct Entry {
    net::ConnPtr conn;
    async::CancelFunc cancel;
  };
  std::map<uint64_t, Entry> conns;
  std::vector<std::weak_ptr<net::Listener>> listeners;

  // Registers conn; nothing (and conn closed) once the server is closed.
  std::optional<uint64_t> Track(const net::ConnPtr& conn, async::CancelFunc cancel);
  void Untrack(uint64_t id);
};

// The bytes that open a cleartext HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/1.1 on conn; prefix holds bytes already read from it. Returns
// true when a handler took the connection over (it is not closed then).
Task<bool> ServeH1(std::shared_ptr<Server::Impl> srv, net::ConnPtr conn, async::Context connCtx, uint64_t id,
                   std::vector<uint8_t> prefix, bool tls);
// Serves HTTP/2 on conn (the client's preface may be among prefix).
Task<void> ServeH2(std::shared_ptr<Server::Impl> srv, net::ConnPtr conn, async::Context connCtx,
                   std::vector<uint8_t> prefix, bool tls);

// Splits a request target into path and query (without '?').
void SplitTarget(std::string_view target, std::string* path, std::string* query);
// A header value the handler set, with line breaks (which would let it add
// lines of its own to the head) turned into spaces.
std::string SafeHeaderValue(std::string_view v);
// Whether a header name is a token (nothing else goes out).
bool ValidHeaderName(std::string_view n);

}  // namespace zarvo::http
