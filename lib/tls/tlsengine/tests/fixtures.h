// Helpers the TLS engine's tests share (REALITY's tests too): a test CA
// with leaves made by the openssl tool, throwaway self-signed certificates
// made in process (selfsigned.h), a chain check against one root, and
// servers (`openssl s_server`, `gnutls-serv`) on loopback ports of their
// own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/tlsengine/config.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/server.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "tests/support/peers.h"
#include "tests/support/coro.h"

namespace zarvo::tlsengine::fixtures {

using ::zarvo::testing::RunOn;

// Runs a shell command quietly; its exit status.
inline int Sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The first certificate of PEM text as DER (empty when there is none).
inline Der PemToDer(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  Der der;
  if (!x) return der;
  der.resize(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

inline Der ReadPemAsDer(const std::string& path) { return PemToDer(ReadFile(path)); }

// Chains the leaf (intermediates after it) to one CA root; the name is
// checked when given. Stands in for the shared certificate verifier: the
// chain it built (leaf first, the root last) is the result.
inline Result<VerifiedChains> VerifyWithCA(const Der& ca, const std::vector<Der>& chain,
                                           const std::string& name) {
  if (chain.empty()) return Fail(Error("x509: empty chain"));
  auto parse = [](const Der& d) {
    const unsigned char* p = d.data();
    return d2i_X509(nullptr, &p, static_cast<long>(d.size()));
  };
  X509* root = parse(ca);
  X509* leaf = parse(chain.front());
  STACK_OF(X509)* inter = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(inter, parse(chain[i]));
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, inter);
  if (!name.empty()) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), name.c_str(), name.size());
  int ok = leaf ? X509_verify_cert(ctx) : 0;
  std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  std::vector<Der> built;
  if (ok == 1) {
    STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx);
    for (int i = 0; i < sk_X509_num(got); ++i) {
      X509* x = sk_X509_value(got, i);
      Der der(static_cast<size_t>(i2d_X509(x, nullptr)));
      unsigned char* p = der.data();
      i2d_X509(x, &p);
      built.push_back(std::move(der));
    }
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  sk_X509_pop_free(inter, X509_free);
  X509_free(leaf);
  X509_free(root);
  if (ok == 1) return VerifiedChains{std::move(built)};
  return Fail(Error("x509: " + why));
}

inline VerifyPeerFn VerifierFor(Der ca) {
  return [ca = std::move(ca)](const std::vector<Der>& chain, const std::string& name) {
    return VerifyWithCA(ca, chain, name);
  };
}

// `openssl req -newkey` arguments of the key types the tests use.
inline constexpr const char* kKeyP256 = "ec -pkeyopt ec_paramgen_curve:P-256";
inline constexpr const char* kKeyP384 = "ec -pkeyopt ec_paramgen_curve:P-384";
inline constexpr const char* kKeyRsa = "rsa:2048";
inline constexpr const char* kKeyEd25519 = "ed25519";

struct Leaf {
  std::string file;  // <dir>/<file>.pem and .key
  const char* key;   // one of the kKey… arguments
  std::string host;  // its CN and DNS name
};

// A P-256 CA (<dir>/ca.pem, ca.key) named ca_name and leaves it signed,
// each valid two days. False when the openssl tool failed.
inline bool MakeTestPki(const std::string& dir, const std::string& ca_name, const std::vector<Leaf>& leaves) {
  if (Sh("cd " + dir + " && openssl req -x509 -newkey " + kKeyP256 +
         " -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=" + ca_name) != 0)
    return false;
  for (const auto& l : leaves) {
    if (Sh("cd " + dir + " && openssl req -newkey " + l.key + " -nodes -keyout " + l.file + ".key -out " +
           l.file + ".csr -subj /CN=" + l.host + " && printf 'subjectAltName=DNS:" + l.host + "\\n' > " +
           l.file + ".cnf && openssl x509 -req -in " + l.file +
           ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" + " -extfile " + l.file + ".cnf -out " +
           l.file + ".pem") != 0)
      return false;
  }
  return true;
}

// The TCP port a process listens on over IPv4, read from /proc: a server
// told to take port 0 gets one from the kernel that nobody else can hold.
inline std::optional<uint16_t> ListeningPort(int pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column names
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    return static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return std::nullopt;
}

// Starts a server whose arguments make it listen on port 0 and waits until
// it does (its port in `port`); nothing when it exits or does not listen
// within ten seconds.
inline std::optional<zarvo::testing::Peer> StartListening(const std::vector<std::string>& argv,
                                                          const std::string& log_file, uint16_t& port) {
  auto p = zarvo::testing::Peer::Start(argv, log_file);
  if (!p) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p->Running() && std::chrono::steady_clock::now() < deadline) {
    if (auto found = ListeningPort(p->pid())) {
      port = *found;
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// `openssl s_server -rev` (each line echoed reversed) with <dir>/<file>.pem
// and .key on a loopback port of its own; `flags` pick the protocol and
// more.
inline std::optional<zarvo::testing::Peer> StartOpensslServer(const zarvo::testing::TempDir& dir,
                                                              const std::string& file,
                                                              const std::vector<std::string>& flags,
                                                              uint16_t& port) {
  static int started = 0;
  std::vector<std::string> argv = {"openssl", "s_server",
                                   "-accept", "127.0.0.1:0",
                                   "-cert",   dir.File(file + ".pem"),
                                   "-key",    dir.File(file + ".key"),
                                   "-rev",    "-quiet"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return StartListening(argv, dir.File("s_server-" + std::to_string(++started) + ".log"), port);
}

// `gnutls-serv --echo` with <dir>/<file>.pem and .key on a port of its own
// (it listens on every address; the tests reach it over 127.0.0.1).
inline std::optional<zarvo::testing::Peer> StartGnutlsServer(const zarvo::testing::TempDir& dir,
                                                             const std::string& file,
                                                             const std::vector<std::string>& flags,
                                                             uint16_t& port) {
  static int started = 0;
  std::vector<std::string> argv = {
      "gnutls-serv",          "-p", "0", "--echo", "--x509certfile", dir.File(file + ".pem"), "--x509keyfile",
      dir.File(file + ".key")};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return StartListening(argv, dir.File("gnutls-serv-" + std::to_string(++started) + ".log"), port);
}

// `n` bytes of lines of varied lengths (so records end at every offset of
// a cipher block), each line its own letter and number.
inline std::string EchoLines(size_t n) {
  std::string out;
  for (size_t i = 0; out.size() < n; ++i) {
    size_t len = std::min<size_t>(300 + (i * 997) % 7000, n - out.size());
    std::string line = std::to_string(i) + std::string(len, static_cast<char>('a' + i % 26));
    line.resize(len - 1);
    out += line + '\n';
  }
  return out;
}

// Each line reversed (what `openssl s_server -rev` answers).
inline std::string ReversedLines(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    std::reverse(line.begin(), line.end());
    out += line + '\n';
    start = end + 1;
  }
  return out;
}

struct EchoOutcome {
  Result<void> result;
  ConnectionState state;
  std::string received;
  std::vector<uint8_t> server_hello;  // as received, handshake header included
};

// Dials 127.0.0.1:port as a client with `cfg` (`edit` may change the hello
// first), writes `data` while it reads `want` bytes back, and closes.
inline net::Task<EchoOutcome> Echo(uint16_t port, Config cfg, std::string data, size_t want,
                                   std::function<void(TlsConn&)> edit = {}) {
  EchoOutcome o{Result<void>{}, {}, {}, {}};
  auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!tcp) {
    o.result = Fail(tcp.error());
    co_return o;
  }
  auto conn = TlsConn::Client(*tcp, std::move(cfg));
  if (edit) {
    if (auto b = conn->BuildHandshakeState(); !b) {
      o.result = Fail(b.error());
      co_return o;
    }
    edit(*conn);
  }
  o.result = co_await conn->Handshake();
  o.state = conn->GetConnectionState();
  o.server_hello = conn->Handshaker().RawServerHello();
  if (!o.result) co_return o;
  struct Written {
    bool done = false;
    Result<void> result;
  };
  auto written = std::make_shared<Written>();
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(
      ex, [](std::shared_ptr<TlsConn> c, std::string data, std::shared_ptr<Written> w) -> net::Task<void> {
        auto r = co_await c->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
        if (!r) w->result = Fail(r.error());
        w->done = true;
      }(conn, std::move(data), written));
  std::vector<uint8_t> buf(16384);
  while (o.received.size() < want) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      o.result = Fail(n.error());
      break;
    }
    o.received.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // The writer finishes once the peer has read what it echoed (or fails
  // when the connection went down).
  if (!o.result) conn->Close();
  while (!written->done) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  conn->Close();
  if (o.result && !written->result) o.result = written->result;
  co_return o;
}

}  // namespace zarvo::tlsengine::fixtures
