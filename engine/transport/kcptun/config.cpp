/*
 * Completes the kcptun settings and derives from them the packet cipher and the smux settings.
 * FillDefaults has to run first, because NewBlock and SmuxConfig take the fields as they find
 * them.
 */
#include "engine/transport/kcptun/config.h"

#include "engine/log/log.h"

namespace zarvo::kcptun {

namespace {

// Zero stands for unset, so an explicit 0 cannot be told from a missing value; negative values
// pass unchanged.
void Default(int& v, int d) {
  if (v == 0) v = d;
}

// Has to match the names NewBlockCrypt handles: a cipher added only there would be replaced by
// "aes" in NewBlock.
const char* const kKnownCrypts[] = {"aes-128", "aes-192", "aes-128-gcm", "salsa20", "blowfish",
                                    "twofish", "cast5",   "3des",        "tea",     "xtea",
                                    "xor",     "none",    "null",        "aes"};

}  // namespace

void FillDefaults(Config& c, std::string_view default_key) {
  if (c.Key.empty()) c.Key = std::string(default_key);
  if (c.Crypt.empty()) c.Crypt = "aes";
  if (c.Mode.empty()) c.Mode = "fast";
  Default(c.Conn, 1);
  Default(c.ScavengeTTL, 600);
  Default(c.MTU, 1350);
  Default(c.SndWnd, 128);
  Default(c.RcvWnd, 512);
  Default(c.DataShard, 10);
  Default(c.ParityShard, 3);
  Default(c.Interval, 50);
  Default(c.SockBuf, 4194304);
  Default(c.SmuxVer, 1);
  Default(c.SmuxBuf, 4194304);
  Default(c.FrameSize, 8192);
  Default(c.StreamBuf, 2097152);
  Default(c.KeepAlive, 10);

  struct Preset {
    const char* name;
    int nodelay, interval, resend, nc;
  };
  static const Preset presets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  // A matching preset overwrites values set by hand: "fast" turns an Interval of 50 into 30. With
  // any other mode name the four configured values stand.
  for (const auto& p : presets) {
    if (c.Mode == p.name) {
      c.NoDelay = p.nodelay;
      c.Interval = p.interval;
      c.Resend = p.resend;
      c.NoCongestion = p.nc;
    }
  }
  if (c.SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", c.SmuxVer);
    c.SmuxVer = 2;
  }
  if (c.AutoExpire != 0 && c.ScavengeTTL > c.AutoExpire) {
    log::Warnln(std::string(
        "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth."));
    log::Warnln(std::string("Try limiting scavengettl to a smaller value."));
  }
}

std::shared_ptr<BlockCrypt> NewBlock(Config& c) {
  // 32 bytes is the longest key a cipher takes; the shorter ones use its head.
  auto pass = PBKDF2SHA1({reinterpret_cast<const uint8_t*>(c.Key.data()), c.Key.size()},
                         {reinterpret_cast<const uint8_t*>(kKeySalt.data()), kKeySalt.size()}, 4096, 32);
  bool known = false;
  for (const char* k : kKnownCrypts) known = known || c.Crypt == k;
  // Written back to the config, so that it names the cipher really in use.
  if (!known) c.Crypt = "aes";
  return NewBlockCrypt(c.Crypt, pass);
}

smux::Config SmuxConfig(const Config& c) {
  smux::Config s = smux::DefaultConfig();
  s.Version = c.SmuxVer;
  s.MaxReceiveBuffer = c.SmuxBuf;
  s.MaxStreamBuffer = c.StreamBuf;
  s.MaxFrameSize = c.FrameSize;
  s.KeepAliveInterval = std::chrono::seconds(c.KeepAlive);
  // An interval of 40 s gives a timeout of 120 s. Below 30 s the library's default timeout stays.
  if (s.KeepAliveInterval >= std::chrono::seconds(30))
    s.KeepAliveTimeout = std::chrono::seconds(3 * c.KeepAlive);
  return s;
}

}  // namespace zarvo::kcptun
