// The engine's own TLS client next to OpenSSL's, against one in-process
// OpenSSL server on loopback (its own threads, blocking sockets):
//   - full TLS 1.3 handshakes per second (ECDSA P-256 certificate, X25519);
//   - bulk upload (the client writes 1 MiB at a time, records of 16 KiB) and
//     download (the server writes, the client reads), AES-128-GCM and
//     ChaCha20-Poly1305 (TLS 1.3), and the TLS 1.2 CBC suites
//     ECDHE-ECDSA-AES128-SHA and -SHA256 (MAC-then-encrypt, as the presets
//     get them: the server turns encrypt-then-MAC off for every client).
// Clients: "engine" (tlsengine::TlsConn over net::TcpConn), "ssl" (the
// engine's OpenSSL layer, ssl::TlsConn over the same TcpConn) and "libssl"
// (plain blocking SSL_read/SSL_write on a socket, OpenSSL at its leanest).
// Besides wall-clock rates every run reports the client thread's CPU time
// (cpu_ns_per_op / cpu_s_per_GB), which leaves the shared server out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/tlsengine/conn.h"

namespace {

using namespace zarvo;
namespace asio = boost::asio;

constexpr size_t kWrite = 1 << 20;  // bytes per client write (and server write)
constexpr int kWritesPerIter = 8;   // one iteration moves 8 MiB
constexpr uint16_t kAes128 = 0x1301, kChaCha = 0x1303, kCbcSha1 = 0xc009, kCbcSha256 = 0xc023;
bool Tls12(uint16_t suite) { return suite == kCbcSha1 || suite == kCbcSha256; }
const char* SuiteName(uint16_t suite) {
  switch (suite) {
    case kChaCha: return " chacha20";
    case kCbcSha1: return " aes128-cbc-sha";
    case kCbcSha256: return " aes128-cbc-sha256";
    default: return " aes128gcm";
  }
}

double ThreadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ThreadCpu(const net::Executor& ex) {
  std::promise<double> p;
  asio::post(ex, [&] { p.set_value(ThreadCpuNow()); });
  return p.get_future().get();
}

template <class T>
T RunOn(const net::Executor& ex, async::Task<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

// ---------------------------------------------------------------------------
// The server: plain libssl, one thread per connection.

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* n = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.test"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, n);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A peer gone mid-write must be an error, not SIGPIPE (libssl writes with
// write(2)).
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

const Identity& ServerIdentity() {
  static const Identity id;
  return id;
}

enum class Mode { Handshake, Sink, Source };

class Server {
 public:
  Server(Mode mode, uint16_t suite) : mode_(mode) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (Tls12(suite)) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, suite == kCbcSha1 ? "ECDHE-ECDSA-AES128-SHA" : "ECDHE-ECDSA-AES128-SHA256");
      SSL_CTX_set_options(ctx_, SSL_OP_NO_ENCRYPT_THEN_MAC);
    } else {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(ctx_,
                               suite == kChaCha ? "TLS_CHACHA20_POLY1305_SHA256" : "TLS_AES_128_GCM_SHA256");
    }
    SSL_CTX_use_certificate(ctx_, ServerIdentity().cert);
    SSL_CTX_use_PrivateKey(ctx_, ServerIdentity().key);
    SSL_CTX_set_num_tickets(ctx_, 0);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  netip::AddrPort addr() const { return {netip::Addr::V4Loopback(), port_}; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (mode_ == Mode::Handshake) {
        Serve(c);  // one after another: handshakes are measured serially
      } else {
        conns_.emplace_back([this, c] { Serve(c); });
      }
    }
  }
  void Serve(int c) {
    SSL* s = SSL_new(ctx_);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1) {
      std::vector<uint8_t> buf(kWrite, 0x5a);
      if (mode_ == Mode::Source) {
        while (SSL_write(s, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
      } else {
        while (SSL_read(s, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
      }
    }
    SSL_free(s);
    ::close(c);
    ERR_clear_error();
  }

  Mode mode_;
  SSL_CTX* ctx_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// ---------------------------------------------------------------------------
// Clients. Each gives one connected, handshaken stream.

enum Client { kEngine, kSsl, kLibssl };
const char* ClientName(int c) { return c == kEngine ? "engine" : c == kSsl ? "ssl" : "libssl"; }

tlsengine::Config EngineConfig(const char* preset, const char* version = "120") {
  tlsengine::Config c;
  c.server_name = "bench.test";
  c.hello_id.client = preset;
  c.hello_id.version = preset[0] == 0 ? "" : version;
  c.insecure_skip_verify = true;  // the signature is still checked
  return c;
}

ssl::ConfigPtr SslConfig(bool tls12 = false) {
  auto c = std::make_shared<ssl::Config>();
  c->ServerName = "bench.test";
  c->InsecureSkipVerify = true;
  c->MinVersion = tls12 ? ssl::VersionTLS12 : ssl::VersionTLS13;
  return c;
}

async::Task<Result<net::ConnPtr>> DialEngine(netip::AddrPort addr, tlsengine::Config cfg) {
  auto tcp = co_await net::DialTcp(addr);
  if (!tcp) co_return Fail(tcp.error());
  auto c = tlsengine::TlsConn::Client(*tcp, std::move(cfg));
  if (auto h = co_await c->Handshake(); !h) co_return Fail(h.error());
  co_return net::ConnPtr(c);
}

async::Task<Result<net::ConnPtr>> DialSsl(netip::AddrPort addr, ssl::ConfigPtr cfg) {
  auto tcp = co_await net::DialTcp(addr);
  if (!tcp) co_return Fail(tcp.error());
  auto c = ssl::Client(*tcp, cfg);
  if (!c) co_return Fail(c.error());
  if (auto h = co_await (*c)->Handshake(); !h) co_return Fail(h.error());
  co_return net::ConnPtr(*c);
}

struct RawClient {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  explicit RawClient(uint16_t port, bool tls12 = false) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "bench.test");
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
    }
  }
  ~RawClient() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx);
  }
};

// ---------------------------------------------------------------------------

// range(0): client; range(1): 0 default hello, 1 Chrome 120 hello (engine).
void BM_Handshake(benchmark::State& state) {
  int client = static_cast<int>(state.range(0));
  Server server(Mode::Handshake, kAes128);
  async::Runtime io(1);
  auto ex = io.ExecutorAt(0);
  const char* preset = state.range(1) == 1 ? "Chrome" : "";
  // One settings record for every handshake, as a dialer keeps it.
  auto ssl_cfg = SslConfig();
  double cpu0 = client == kLibssl ? ThreadCpuNow() : ThreadCpu(ex);
  for (auto _ : state) {
    if (client == kLibssl) {
      RawClient c(server.port());
      if (!c.ssl) state.SkipWithError("libssl handshake failed");
      continue;
    }
    auto c = client == kEngine ? RunOn(ex, DialEngine(server.addr(), EngineConfig(preset)))
                               : RunOn(ex, DialSsl(server.addr(), ssl_cfg));
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    (*c)->Close();
  }
  double cpu = (client == kLibssl ? ThreadCpuNow() : ThreadCpu(ex)) - cpu0;
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["client_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
  state.SetLabel(std::string(ClientName(client)) + (state.range(1) == 1 ? " chrome120" : ""));
}

async::Task<Result<void>> WriteMany(net::ConnPtr c, std::shared_ptr<std::vector<uint8_t>> buf) {
  for (int i = 0; i < kWritesPerIter; ++i)
    if (auto w = co_await c->Write(*buf); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

async::Task<Result<void>> ReadMany(net::ConnPtr c, std::shared_ptr<std::vector<uint8_t>> buf) {
  size_t want = kWrite * kWritesPerIter;
  while (want > 0) {
    auto n = co_await c->Read(std::span(*buf).first(std::min(want, buf->size())));
    if (!n) co_return Fail(n.error());
    want -= *n;
  }
  co_return Result<void>{};
}

// range(0): client; range(1): suite; range(2): 0 upload, 1 download.
void BM_Bulk(benchmark::State& state) {
  int client = static_cast<int>(state.range(0));
  auto suite = static_cast<uint16_t>(state.range(1));
  bool download = state.range(2) == 1;
  Server server(download ? Mode::Source : Mode::Sink, suite);
  async::Runtime io(1);
  auto ex = io.ExecutorAt(0);
  auto buf = std::make_shared<std::vector<uint8_t>>(kWrite, 0xa5);
  std::unique_ptr<RawClient> raw;
  net::ConnPtr conn;
  if (client == kLibssl) {
    raw = std::make_unique<RawClient>(server.port(), Tls12(suite));
    if (!raw->ssl) {
      state.SkipWithError("libssl handshake failed");
      return;
    }
  } else {
    // The engine's own hello has no CBC suites; iOS 14's has both.
    auto c = client == kEngine
                 ? RunOn(ex, DialEngine(server.addr(), Tls12(suite) ? EngineConfig("iOS", "14") : EngineConfig("")))
                 : RunOn(ex, DialSsl(server.addr(), SslConfig(Tls12(suite))));
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    conn = *c;
  }
  double cpu0 = client == kLibssl ? ThreadCpuNow() : ThreadCpu(ex);
  for (auto _ : state) {
    if (client == kLibssl) {
      size_t want = kWrite * kWritesPerIter;
      for (int i = 0; i < kWritesPerIter && !download; ++i)
        if (SSL_write(raw->ssl, buf->data(), static_cast<int>(kWrite)) <= 0) state.SkipWithError("SSL_write");
      while (download && want > 0) {
        int n = SSL_read(raw->ssl, buf->data(), static_cast<int>(std::min(want, kWrite)));
        if (n <= 0) {
          state.SkipWithError("SSL_read");
          break;
        }
        want -= static_cast<size_t>(n);
      }
      continue;
    }
    auto r = download ? RunOn(ex, ReadMany(conn, buf)) : RunOn(ex, WriteMany(conn, buf));
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  double cpu = (client == kLibssl ? ThreadCpuNow() : ThreadCpu(ex)) - cpu0;
  double bytes = static_cast<double>(state.iterations()) * kWrite * kWritesPerIter;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["client_cpu_s_per_GB"] = cpu / (bytes / 1e9);
  state.SetLabel(std::string(ClientName(client)) + SuiteName(suite) + (download ? " download" : " upload"));
  if (conn) conn->Close();
  raw.reset();  // the server's loops end with the connection
}

BENCHMARK(BM_Handshake)
    ->ArgsProduct({{kEngine, kSsl, kLibssl}, {0}})
    ->Args({kEngine, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bulk)
    ->ArgsProduct({{kEngine, kSsl, kLibssl}, {kAes128, kChaCha, kCbcSha1, kCbcSha256}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
