// kcptun settings: the keys of the Shadowsocks plugin options and of the
// listener's "kcp-tun" settings, the defaults, the mode presets, the packet
// cipher and the multiplexer settings derived from them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/transport/kcptun/crypt.h"
#include "engine/transport/smux/config.h"

namespace zarvo::kcptun {

// The pre-shared key used when none is configured; both ends must hold the
// same value.
inline constexpr std::string_view kDefaultKey = "our own phrase";
// The PBKDF2 salt of the packet key, the value the peers use.
inline constexpr std::string_view kKeySalt = "kcp-go";

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;   // s
  int ScavengeTTL = 0;  // s
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;  // ms
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;  // s
};

// The settings from a record with the same field names (the outbound's
// plugin options, the listener's "kcp-tun" record), copied one to one.
template <class T>
Config ConfigFrom(const T& k) {
  return Config{k.Key,        k.Crypt,     k.Mode,      k.Conn,      k.AutoExpire,   k.ScavengeTTL, k.MTU,
                k.RateLimit,  k.SndWnd,    k.RcvWnd,    k.DataShard, k.ParityShard,  k.DSCP,        k.NoComp,
                k.AckNodelay, k.NoDelay,   k.Interval,  k.Resend,    k.NoCongestion, k.SockBuf,     k.SmuxVer,
                k.SmuxBuf,    k.FrameSize, k.StreamBuf, k.KeepAlive};
}

// Zero and empty fields take their defaults, then the mode preset
// ("normal", "fast", "fast2", "fast3"; exact names) sets the four timing
// values. Warns of an smux version above 2 (lowered to 2) and of a
// scavenge TTL above a non-zero auto-expiry.
void FillDefaults(Config& c, std::string_view default_key = kDefaultKey);

// The packet cipher (null for "null"); an unknown crypt becomes "aes".
std::shared_ptr<BlockCrypt> NewBlock(Config& c);

// The multiplexer settings of a session.
smux::Config SmuxConfig(const Config& c);

}  // namespace zarvo::kcptun
