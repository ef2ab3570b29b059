// The server side of the QUIC transport benchmark: an HTTP/3 server over
// lib/h3 and lib/quic/io on one thread, taking the same positional
// arguments as ngtcp2's gtlsserver. A path of digits ("/1048576") is a
// generated body of that many bytes (zeros, as gtlsserver's); any other
// path is a file under the document root. Runs until SIGINT or SIGTERM.
//
//   quic_server [--cc=NAME] [-d DIR] [--timeout=SECONDS] ADDR PORT KEY CERT
//
// --cc picks every connection's congestion controller (cc.h): "reno", the
// transport's NewReno, by default.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "bench/quic/cc.h"
#include "engine/common/net/udp.h"
#include "lib/h3/conn.h"

using namespace zarvo;

namespace {

struct Options {
  // Default document root when no -d is given. Request paths start with a slash and are appended
  // to it directly.
  std::string root = ".";
  long timeout_s = 30;
  std::string addr, port, key, cert;
};

// The flag is taken right after opening, so it tells only whether the file could be opened. An
// existing empty file gives true and an empty string.
std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Accepts a path only if everything after the slash is one decimal number. "/1048576" gives
// 1048576 and "/0" gives 0, while "/", "/12a" and a number too large for 64 bits give nullopt, and
// Serve then looks for a file of that name.
std::optional<uint64_t> GeneratedLength(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  uint64_t n = 0;
  const auto* end = path.data() + path.size();
  auto [p, ec] = std::from_chars(path.data() + 1, end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// The files served, read once on their first request (the benchmark's
// bodies are generated; files are for checking by hand).
struct Files {
  std::string root;
  std::map<std::string, std::shared_ptr<const std::string>> cache;
  std::shared_ptr<const std::string> Get(const std::string& path) {
    // The path is joined to root as it stands, so one with two dots in a row is answered as
    // missing, even a harmless name like "/a..b".
    if (path.find("..") != std::string::npos) return nullptr;
    // This creates an empty slot for a new path. A failed read leaves it empty, so the next
    // request for that path tries the disk again, while a loaded body is never reread.
    auto& slot = cache[path];
    if (!slot) {
      bool ok = false;
      auto body = ReadFile(root + path, &ok);
      if (!ok) return nullptr;
      slot = std::make_shared<const std::string>(std::move(body));
    }
    return slot;
  }
};

constexpr size_t kChunk = 128 * 1024;

// Both pointers are taken by value, so the coroutine's frame keeps the request, and the path
// reference into it, alive across every suspension. A failed write ends the coroutine at once.
net::Task<void> Serve(std::shared_ptr<Files> files, std::shared_ptr<h3::ServerRequest> r) {
  const auto& path = r->Req().path;
  if (auto n = GeneratedLength(path)) {
    auto wr = r->WriteResponse(h3::Response{200, {{"content-length", std::to_string(*n)}}});
    if (!co_await std::move(wr)) co_return;
    // Shared by all generated responses and never written to, so a body of any length needs only
    // this one block.
    static const std::vector<uint8_t> zeros(kChunk);
    // A length of 300000 goes out as 131072, 131072 and 37856 bytes. A length of 0 skips the loop
    // and goes straight to Finish.
    for (uint64_t left = *n; left > 0;) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      auto wb = r->WriteBody(net::ConstBytes(zeros.data(), step));
      if (!co_await std::move(wb)) co_return;
      left -= step;
    }
    auto fin = r->Finish();
    (void)co_await std::move(fin);
    co_return;
  }
  auto body = files->Get(path == "/" ? "/index.html" : path);
  if (!body) {
    auto wr = r->WriteResponse(h3::Response{404, {{"content-length", "0"}}});
    (void)co_await std::move(wr);
    co_return;
  }
  auto wr = r->WriteResponse(h3::Response{200, {{"content-length", std::to_string(body->size())}}});
  if (!co_await std::move(wr)) co_return;
  // The local body pointer keeps the bytes alive while writes are suspended. An empty file writes
  // nothing here.
  for (size_t off = 0; off < body->size(); off += kChunk) {
    const size_t step = std::min(kChunk, body->size() - off);
    auto wb = r->WriteBody(net::ConstBytes(reinterpret_cast<const uint8_t*>(body->data()) + off, step));
    if (!co_await std::move(wb)) co_return;
  }
  auto fin = r->Finish();
  (void)co_await std::move(fin);
}

// Returns the exit status so that main can return the call itself: 2 means bad arguments, 1 a
// failure to start.
int Usage() {
  std::fprintf(stderr, "usage: quic_server [--cc=NAME] [-d DIR] [--timeout=SECONDS] ADDR PORT KEY CERT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  benchcc::Make cc = *benchcc::Parse("reno");
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A search from position 0 that must match at 0 is a prefix test. The 5 below is the length of
    // "--cc=".
    if (a.rfind("--cc=", 0) == 0) {
      auto make = benchcc::Parse(std::string_view(a).substr(5));
      if (!make) {
        std::fprintf(stderr, "quic_server: %s: unknown congestion controller\n", a.c_str());
        return 2;
      }
      cc = *make;
    } else if (a == "-d" && i + 1 < argc) {
      // Takes the next argument as the value. A "-d" at the very end fails the bounds test above
      // and ends in the usage message.
      o.root = argv[++i];
    } else if (a.rfind("--timeout=", 0) == 0) {
      o.timeout_s = std::atol(a.c_str() + 10);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 4) return Usage();
  bool ok1 = false, ok2 = false;
  const auto key = ReadFile(pos[2], &ok1), cert = ReadFile(pos[3], &ok2);
  if (!ok1 || !ok2) {
    std::fprintf(stderr, "quic_server: cannot read the key or the certificate\n");
    return 1;
  }
  // The command line gives the key before the certificate, but this call takes the certificate
  // first.
  auto sc = tlsengine::ServerCertificate::FromPEM(cert, key);
  if (!sc) {
    std::fprintf(stderr, "quic_server: %s\n", sc.error().Text().c_str());
    return 1;
  }
  auto addr = netip::ParseAddrPort(pos[0] + ":" + pos[1]);
  if (!addr) return Usage();

  boost::asio::io_context io(1);
  const net::Executor ex = io.get_executor();
  auto pc = net::UdpConn::Listen(ex, *addr);
  if (!pc) {
    std::fprintf(stderr, "quic_server: listen: %s\n", pc.error().Text().c_str());
    return 1;
  }
  quic::EndpointConfig ec;
  ec.tls.certificates = {*sc};
  ec.tls.alpn = {"h3"};
  // Tickets are issued, as gtlsserver issues them.
  std::array<uint8_t, 32> ticket{};
  std::random_device rd;
  // The key is drawn anew at each start, so it is not shared between runs.
  for (auto& b : ticket) b = static_cast<uint8_t>(rd());
  ec.tls.ticket_key = ticket;
  ec.connection.idle_timeout = o.timeout_s * 1000 * quic::kMillisecond;
  auto ep = quicio::Endpoint::Listen(*pc, std::move(ec));
  auto files = std::make_shared<Files>();
  files->root = o.root;
  h3::Config hc;
  // The factory is called once per accepted connection, so each gets a controller of its own.
  hc.on_accept = [cc](quicio::Connection& qc) -> Result<void> {
    qc.SetCongestionControl(cc());
    return {};
  };
  auto server = std::make_shared<h3::Server>(
      [files](std::shared_ptr<h3::ServerRequest> r) { return Serve(files, std::move(r)); }, hc);
  // This only queues the accept loop; nothing is served until io.run() below.
  async::Spawn(ex, h3::Server::Serve(server, ep));
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  // Capturing by reference works because main stays in io.run() until this handler stops it.
  stop.async_wait([&](const boost::system::error_code&, int) {
    ep->Close();
    io.stop();
  });
  io.run();
  return 0;
}
