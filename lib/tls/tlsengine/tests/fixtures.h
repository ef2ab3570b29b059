// Helpers the TLS engine's tests share (REALITY's tests too): a test CA
// with leaves made by the openssl tool, throwaway self-signed certificates
// made in process (selfsigned.h), a chain check against one root, and
// `openssl s_server` on a loopback port.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "engine/common/net/conn.h"
#include "lib/tls/tlsengine/config.h"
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
// checked when given. Stands in for the shared certificate verifier.
inline Result<void> VerifyWithCA(const Der& ca, const std::vector<Der>& chain, const std::string& name) {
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
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  sk_X509_pop_free(inter, X509_free);
  X509_free(leaf);
  X509_free(root);
  if (ok == 1) return {};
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

// `openssl s_server -rev` (each line echoed reversed) with <dir>/<file>.pem
// and .key on a fresh loopback port; `flags` pick the protocol and more.
inline std::optional<zarvo::testing::Peer> StartOpensslServer(const zarvo::testing::TempDir& dir,
                                                              const std::string& file,
                                                              const std::vector<std::string>& flags,
                                                              uint16_t& port) {
  port = zarvo::testing::FreeTcpPort();
  std::vector<std::string> argv = {"openssl", "s_server",
                                   "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert",   dir.File(file + ".pem"),
                                   "-key",    dir.File(file + ".key"),
                                   "-rev",    "-quiet"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto p = zarvo::testing::Peer::Start(argv, dir.File("s_server-" + std::to_string(port) + ".log"));
  if (!p || !zarvo::testing::WaitForTcpPort(port)) return std::nullopt;
  return p;
}

}  // namespace zarvo::tlsengine::fixtures
