// What the tests through real nodes share: a node from its profile entry,
// a file's text (certificates go in as PEM text: paths must lie under the
// engine's home), and our own servers to reach.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/listener/sing_trojan/sing_trojan.h"

namespace zarvo::tunneltest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline constant::ProxyPtr Node(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return nullptr;
  auto p = adapter::ParseProxy(v->AsMapping());
  EXPECT_TRUE(p) << yaml << ": " << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

// On 127.0.0.1, ports chosen by the system, flows handed to `to`:
// Shadowsocks aes-128-gcm with the password "pw" (UDP bound apart, as its
// second address)...
inline sing::MultiAddrListenerPtr StartShadowsocks(constant::TunnelPtr to, bool udp = false) {
  sing::ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:0";
  ss.Cipher = "aes-128-gcm";
  ss.Password = "pw";
  ss.Udp = udp;
  auto l = sing_shadowsocks::New(ss, nullptr, std::move(to), {});
  EXPECT_TRUE(l) << l.error().Text();
  return l ? *l : nullptr;
}

// ... and Trojan for the user u/pw with the certificate "localhost" that
// MakeTestCertificate wrote into dir.
inline sing::MultiAddrListenerPtr StartTrojan(const std::string& dir, constant::TunnelPtr to) {
  sing_trojan::TrojanServer tj;
  tj.Enable = true;
  tj.Listen = "127.0.0.1:0";
  tj.Users = {{"u", "pw"}};
  tj.Certificate = ReadFile(dir + "/localhost.crt");
  tj.PrivateKey = ReadFile(dir + "/localhost.key");
  auto l = sing_trojan::New(tj, nullptr, std::move(to), {});
  EXPECT_TRUE(l) << l.error().Text();
  return l ? *l : nullptr;
}

}  // namespace zarvo::tunneltest
