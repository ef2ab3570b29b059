// What the executor tests share: one home folder for the binary (the cache
// file is opened once per process), nginx answering "reached\n", and the
// short forms of dig and curl.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/constant/path/path.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::executor {

inline zarvo::testing::TempDir& Home() {
  static zarvo::testing::TempDir* d = [] {
    auto* t = new zarvo::testing::TempDir();
    path::Path().SetHomeDir(t->path());
    return t;
  }();
  return *d;
}

// nginx in dir on a run-time port of 127.0.0.1; none when it did not come up.
struct WebServer {
  std::unique_ptr<zarvo::testing::Peer> peer;
  int port = 0;
};
inline WebServer StartWebServer(const zarvo::testing::TempDir& dir) {
  WebServer w;
  w.port = zarvo::testing::FreeTcpPort();
  std::ofstream(dir.File("nginx.conf")) << zarvo::testing::NginxConfig(
      dir.path(),
      fmt::format("  server {{ listen 127.0.0.1:{}; location / {{ return 200 \"reached\\n\"; }} }}", w.port));
  auto p = zarvo::testing::Peer::Start(
      {"nginx", "-p", dir.path() + "/", "-c", dir.File("nginx.conf"), "-e", dir.File("error.log")},
      dir.File("nginx.out"));
  if (p && zarvo::testing::WaitForTcpPort(static_cast<uint16_t>(w.port), std::chrono::seconds(10)))
    w.peer = std::make_unique<zarvo::testing::Peer>(std::move(*p));
  return w;
}

// dig's short A answer from a DNS server on 127.0.0.1, trailing new lines cut.
inline std::string DigShort(int port, const std::string& name) {
  std::string out = zarvo::testing::ShellOutput(
      fmt::format("dig +short +tries=1 +time=5 -p {} @127.0.0.1 {} A 2>&1", port, name));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// curl's output with its error text, if any (-sS).
inline std::string Curl(const std::string& args) {
  return zarvo::testing::ShellOutput("curl -sS -m 10 " + args + " 2>&1");
}

}  // namespace zarvo::executor
