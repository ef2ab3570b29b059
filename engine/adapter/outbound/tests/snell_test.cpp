#include <gtest/gtest.h>

#include "engine/adapter/outbound/snell.h"

namespace zarvo::outbound {
namespace {

SnellOption SnellBase() {
  SnellOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 8388;
  o.Psk = "psk-of-twelve";
  return o;
}

TEST(SnellOutbound, ConstructionRefusals) {
  struct Case {
    int version;
    bool udp;
    std::string psk, mode, obfs, err;
  } cases[] = {
      {0, true, "k", "", "", "snell version 1 not support UDP"},
      {2, true, "k", "", "", "snell version 2 not support UDP"},
      {7, false, "k", "", "", "snell version error: 7"},
      {6, false, std::string(11, 'k'), "", "",
       "snell 127.0.0.1:8388 snell v6 psk length must be between 12 and 255 bytes"},
      {6, false, std::string(256, 'k'), "", "",
       "snell 127.0.0.1:8388 snell v6 psk length must be between 12 and 255 bytes"},
      {6, false, std::string(12, 'k'), "UNSHAPED", "",
       "snell 127.0.0.1:8388 snell v6 unknown mode: UNSHAPED"},
      {6, false, std::string(12, 'k'), "", "tls",
       "snell 127.0.0.1:8388 version 6 does not support obfs mode tls"},
      {4, false, "k", "unshaped", "", "snell 127.0.0.1:8388 mode is only supported on version 6"},
      {5, false, "k", "unshaped", "", "snell 127.0.0.1:8388 mode is only supported on version 6"},
      {3, false, "k", "", "websocket", "snell 127.0.0.1:8388 obfs mode error: websocket"},
      {3, false, "k", "", "jls",
       "snell 127.0.0.1:8388 initialize jls-plugin error: '' has unset fields: host, password, username"},
      {3, false, "k", "", "restls",
       "snell 127.0.0.1:8388 initialize restls-plugin error: '' has unset fields: host, password, "
       "version-hint"},
      {3, false, "k", "", "shadow-tls",
       "snell 127.0.0.1:8388 initialize shadow-tls-plugin error: '' has unset fields: host"},
  };
  for (const auto& c : cases) {
    SnellOption o = SnellBase();
    o.Version = c.version;
    o.UDP = c.udp;
    o.Psk = c.psk;
    o.Mode = c.mode;
    if (!c.obfs.empty()) o.ObfsOption["mode"] = c.obfs;
    auto r = NewSnell(o);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(SnellOutbound, VersionAndReuseRules) {
  struct Case {
    int version;
    bool reuse;
    std::string psk, mode;
    int gotVersion;
    bool gotReuse;
    snell::V6Mode gotMode;
  } cases[] = {
      {0, true, "k", "", 1, false, snell::V6Mode::kDefault},
      {2, false, "k", "", 2, true, snell::V6Mode::kDefault},
      {3, true, "k", "", 3, false, snell::V6Mode::kDefault},
      {5, true, "k", "", 4, true, snell::V6Mode::kDefault},
      {4, false, "k", "", 4, false, snell::V6Mode::kDefault},
      {6, true, std::string(12, 'k'), "default", 6, true, snell::V6Mode::kDefault},
      {6, false, std::string(255, 'k'), "unsafe-raw", 6, false, snell::V6Mode::kUnsafeRaw},
      {6, false, std::string(12, 'k'), "unshaped", 6, false, snell::V6Mode::kUnshaped},
  };
  for (const auto& c : cases) {
    SnellOption o = SnellBase();
    o.Version = c.version;
    o.Reuse = c.reuse;
    o.Psk = c.psk;
    o.Mode = c.mode;
    auto r = NewSnell(o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Version(), c.gotVersion);
    EXPECT_EQ((*r)->Reuse(), c.gotReuse);
    EXPECT_EQ(bool((*r)->Pool()), c.gotReuse);
    EXPECT_EQ((*r)->V6Mode(), c.gotMode);
    EXPECT_EQ((*r)->Type(), constant::AdapterType::Snell);
  }
}

}  // namespace
}  // namespace zarvo::outbound
