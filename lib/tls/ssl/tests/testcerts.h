// Certificates made at test time with the openssl command: a CA and leaves
// with chosen names and validity periods (openssl ca with explicit start and
// end dates, so expired and not-yet-valid leaves need no clock tricks).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::ssl::testcerts {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct KeyPair {
  std::string cert_path, key_path;
  std::string cert_pem, key_pem;
};

// A CA in its own folder; Issue makes leaves signed by it.
class TestCA {
 public:
  explicit TestCA(const std::string& name = "Zarvo Test CA") {
    const std::string& d = dir_.path();
    WriteFile(d + "/index.txt", "");
    WriteFile(d + "/serial", "1000\n");
    WriteFile(d + "/ca.cnf",
              "[ca]\ndefault_ca=ca_default\n[ca_default]\ndir=" + d +
                  "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\nserial=$dir/serial\ndefault_md=sha256\n"
                  "policy=policy_any\nunique_subject=no\n[policy_any]\ncommonName=supplied\n");
    ok_ = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
              "/ca.key -out " + d + "/ca.crt -days 3650 -subj '/CN=" + name +
              "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    pair_ = {d + "/ca.crt", d + "/ca.key", ReadFile(d + "/ca.crt"), ReadFile(d + "/ca.key")};
  }
  bool ok() const { return ok_; }
  const KeyPair& ca() const { return pair_; }

  // A leaf for the subject alternative names (e.g. "DNS:a.test,IP:127.0.0.1")
  // valid from start to end (YYYYMMDDHHMMSSZ; empty = now .. 30 days).
  KeyPair Issue(const std::string& name, const std::string& sans, const std::string& start = {},
                const std::string& end = {}, bool ca = false) {
    const std::string& d = dir_.path();
    std::string base = d + "/" + name + std::to_string(n_++);
    WriteFile(base + ".ext", "subjectAltName=" + sans + "\n" +
                                 (ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                                     : "extendedKeyUsage=serverAuth,clientAuth\n"));
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base + ".key -out " + base +
        ".csr -subj '/CN=" + name + "'");
    std::string dates = start.empty() ? std::string(" -days 30") : " -startdate " + start + " -enddate " + end;
    Run("openssl ca -batch -notext -config " + d + "/ca.cnf -cert " + d + "/ca.crt -keyfile " + d + "/ca.key -in " +
        base + ".csr -out " + base + ".crt -extfile " + base + ".ext" + dates);
    return {base + ".crt", base + ".key", ReadFile(base + ".crt"), ReadFile(base + ".key")};
  }

  const std::string& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  KeyPair pair_;
  bool ok_ = false;
  int n_ = 0;
};

}  // namespace zarvo::ssl::testcerts
