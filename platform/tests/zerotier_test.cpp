// The checks of the ZeroTier platform layer: identifiers, identities,
// orbits and transport settings with their texts, and the state store over
// a file system in memory.
#include "platform/zerotier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "tests/support/netns.h"
#include "tests/support/zerotier_node.h"

// The TAP device the kernel test makes in its namespace.
#define ZT_TAP_NAME "zt0"

namespace zarvo::platform::zerotier {
namespace {

// 128 hexadecimal digits decode to 64 bytes. The 'a' digits give bytes of 0xaa and the 'b' digits
// bytes of 0xbb, so a check on a single byte can tell the public half from the private one.
const std::string kZtPub(128, 'a');
const std::string kZtPriv(128, 'b');

TEST(ZeroTierIds, NetworkAndAddressForms) {
  struct Row {
    std::string text;
    bool network;  // a network ID, else a node address
    bool ok;
  };
  // A network ID takes exactly 16 digits of either case and a value above 0xffffff; an address
  // takes exactly 10 digits, is not zero and does not begin with ff. The pairs around a limit
  // matter most: 0000000000ffffff is refused while 0000000001000000 parses.
  const Row rows[] = {
      {"8056c2e21c000001", true, true},
      {"ff00000000000001", true, true},   // ad-hoc
      {"0000000001000000", true, true},   // just above ffffff
      {"0000000000ffffff", true, false},  // not above ffffff
      {"0000000000abcdef", true, false},
      {"0000000000000000", true, false},
      {"fe00000000000000", true, true},
      {"8056c2e21c00000", true, false},    // 15 digits
      {"8056c2e21c0000011", true, false},  // 17 digits
      {"8056c2e21c00000g", true, false},
      {"8056C2E21C000001", true, true},
      {"89e92ceee5", false, true},
      {"ff00000001", false, false},
      {"0000000000", false, false},
      {"89e92ceee", false, false},
      {"89e92ceee5a", false, false},
      {"89e92ceeez", false, false},
  };
  for (const auto& r : rows) {
    // The flag picks the parser. Both return the same result type, so one set of checks serves
    // networks and addresses alike.
    auto v = r.network ? ParseNetworkID(r.text) : ParseAddress(r.text);
    EXPECT_EQ(v.has_value(), r.ok) << r.text;
    // The error is read only when parsing failed, since a result that holds a value has no error
    // to show. The text depends on the kind of ID and not on the reason for the refusal.
    if (!v)
      EXPECT_EQ(v.error().Text(), r.network ? "invalid ZeroTier network ID" : "invalid ZeroTier address") << r.text;
  }
  EXPECT_EQ(NetworkIDString(0x8056c2e21c000001ULL), "8056c2e21c000001");
  // Formatting restores the leading zeros: 0x1a has two digits and comes out as ten, the width
  // ParseAddress asks for.
  EXPECT_EQ(AddressString(0x1a), "000000001a");
  EXPECT_TRUE(IsAdHocNetwork(0xff00000000000001ULL));
  EXPECT_FALSE(IsAdHocNetwork(0x8056c2e21c000001ULL));
}

// The error texts are compared whole, and that is what proves the name of the test: a message that
// carried even a few digits of the key would no longer be equal to the expected one.
TEST(ZeroTierIds, IdentityFormsNeverQuoteTheKey) {
  struct Row {
    std::string text;
    std::string err;  // empty: parses
    bool priv = true;
  };
  // Each refused row departs from the first, valid one in a single field. Surrounding white space
  // is trimmed, and an empty fourth field counts as no private key, while a fifth field is an
  // error. Key lengths are tried on both sides, 127 digits for the public key and 129 for the
  // private one, plus a 128-digit key ending in z.
  const Row rows[] = {
      {"89e92ceee5:0:" + kZtPub + ":" + kZtPriv, ""},
      {"  89e92ceee5:0:" + kZtPub + ":" + kZtPriv + "\n", ""},
      {"89e92ceee5:0:" + kZtPub, "", false},
      {"89e92ceee5:0:" + kZtPub + ":", "", false},
      {"89e92ceee5:0", "invalid ZeroTier identity: expected address:0:public-key[:private-key]"},
      {"89e92ceee5:0:" + kZtPub + ":" + kZtPriv + ":x", "invalid ZeroTier identity: expected address:0:public-key[:private-key]"},
      {"89e92ceee:0:" + kZtPub + ":" + kZtPriv, "invalid ZeroTier identity: address must be 10 hexadecimal digits"},
      {"89e92ceee5:1:" + kZtPub + ":" + kZtPriv, "invalid ZeroTier identity: unsupported identity type"},
      {"89e92ceee5:0:" + kZtPub.substr(1) + ":" + kZtPriv, "invalid ZeroTier identity: public key must be 128 hexadecimal digits"},
      {"89e92ceee5:0:" + kZtPub + ":" + kZtPriv.substr(0, 127) + "z",
       "invalid ZeroTier identity: private key must be 128 hexadecimal digits"},
      {"89e92ceee5:0:" + kZtPub + ":" + kZtPriv + "b", "invalid ZeroTier identity: private key must be 128 hexadecimal digits"},
  };
  for (const auto& r : rows) {
    auto id = ParseIdentity(r.text);
    if (r.err.empty()) {
      // A fatal check, because the lines after it dereference the identity and must not run on a
      // failed parse.
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(id->address, 0x89e92ceee5ULL);
      EXPECT_EQ(id->HasPrivate(), r.priv);
      EXPECT_EQ(id->publicKey[0], 0xaa);
      // The private key is optional and may be dereferenced only in rows that have one. Index 63
      // is its last byte, so this also shows that decoding reached the end of the 64 bytes.
      if (r.priv) EXPECT_EQ((*id->privateKey)[63], 0xbb);
    } else {
      ASSERT_FALSE(id) << r.text;
      EXPECT_EQ(id.error().Text(), r.err);
    }
  }
  // The validation: the address and the keys.
  Identity id = *ParseIdentity("89e92ceee5:0:" + kZtPub + ":" + kZtPriv);
  EXPECT_TRUE(ValidateIdentity(id));
  // Parsing looks at the form alone, so the reserved address ff00000001 gets through here although
  // ParseAddress refuses it. Range and zero-key checks belong to ValidateIdentity, and code that
  // takes an identity from text has to call both.
  Identity reserved = *ParseIdentity("ff00000001:0:" + kZtPub + ":" + kZtPriv);
  EXPECT_EQ(ValidateIdentity(reserved).error().Text(), "invalid ZeroTier address");
  Identity zeroPriv = *ParseIdentity("89e92ceee5:0:" + kZtPub + ":" + std::string(128, '0'));
  EXPECT_EQ(ValidateIdentity(zeroPriv).error().Text(), "ZeroTier identity private key is zero");
}

TEST(ZeroTierIds, OrbitForms) {
  struct Row {
    std::string world, seed, err;
  };
  // A world has two distinct errors: one for text that is not 16 hexadecimal digits, another for a
  // well-formed ID of zero. A seed has a single text for wrong length, reserved ff prefix and zero
  // alike.
  const Row rows[] = {
      {"000000cafebabe01", "89e92ceee5", ""},
      {"000000cafebabe0", "89e92ceee5", "ZeroTier orbit world must be a 16-digit hexadecimal ID"},
      {"000000cafebabe0x", "89e92ceee5", "ZeroTier orbit world must be a 16-digit hexadecimal ID"},
      {"0000000000000000", "89e92ceee5", "invalid ZeroTier orbit world ID"},
      {"000000cafebabe01", "ff00000001", "ZeroTier orbit seed must be a 10-digit node ID"},
      {"000000cafebabe01", "0000000000", "ZeroTier orbit seed must be a 10-digit node ID"},
      {"000000cafebabe01", "89e92ceee", "ZeroTier orbit seed must be a 10-digit node ID"},
  };
  for (const auto& r : rows) {
    auto o = ParseOrbit(r.world, r.seed);
    if (r.err.empty()) {
      ASSERT_TRUE(o) << o.error().Text();
      // The leading zeros of the world are digits of the text only: 000000cafebabe01 becomes
      // 0xcafebabe01.
      EXPECT_EQ(o->world, 0xcafebabe01ULL);
      EXPECT_EQ(o->seed, 0x89e92ceee5ULL);
    } else {
      ASSERT_FALSE(o) << r.world << " " << r.seed;
      EXPECT_EQ(o.error().Text(), r.err);
    }
  }
}

TEST(ZeroTierTransport, SettingChecksInOrder) {
  // A valid configuration is built anew for every row, so an edit made by one row cannot reach the
  // next. The relay is a literal address from the documentation range.
  const auto base = [] {
    TransportConfig c;
    c.dialer = std::make_shared<TransportDialer>();
    c.fallbackRelay = "192.0.2.1:443";
    return c;
  };
  struct Row {
    std::function<void(TransportConfig&)> edit;
    std::string err;
  };
  // The row without a dialer also sets port 70000 and expects the dialer's text, which fixes the
  // order of these two checks. Equal ports are refused only when they are real ones: 9993 with
  // 9993 fails, 0 with 0 passes. The secondary port has the wider range, as -1 is a legal value
  // for it.
  const Row rows[] = {
      {[](TransportConfig&) {}, ""},
      {[](TransportConfig& c) { c.primaryPort = 9993, c.secondaryPort = 0; }, ""},
      {[](TransportConfig& c) { c.primaryPort = 0, c.secondaryPort = 0; }, ""},
      {[](TransportConfig& c) { c.primaryPort = 9993, c.secondaryPort = -1; }, ""},
      {[](TransportConfig& c) { c.fallbackRelay = "[2001:db8::1]:443"; }, ""},
      {[](TransportConfig& c) { c.dialer = nullptr, c.primaryPort = 70000; }, "nil ZeroTier physical transport dialer"},
      {[](TransportConfig& c) { c.primaryPort = 65536; }, "ZeroTier primary port must be between 0 and 65535"},
      {[](TransportConfig& c) { c.primaryPort = -1; }, "ZeroTier primary port must be between 0 and 65535"},
      {[](TransportConfig& c) { c.secondaryPort = -2; }, "ZeroTier secondary port must be between -1 and 65535"},
      {[](TransportConfig& c) { c.secondaryPort = 65536; }, "ZeroTier secondary port must be between -1 and 65535"},
      {[](TransportConfig& c) { c.primaryPort = 9993, c.secondaryPort = 9993; },
       "ZeroTier primary and secondary ports must differ"},
      {[](TransportConfig& c) { c.fallbackMode = static_cast<FallbackMode>(7); }, "invalid ZeroTier TCP fallback mode"},
      {[](TransportConfig& c) { c.fallbackRelay = "192.0.2.1"; },
       "invalid ZeroTier TCP fallback relay: address 192.0.2.1: missing port in address"},
      {[](TransportConfig& c) { c.fallbackRelay = "192.0.2.1:70000"; },
       "invalid ZeroTier TCP fallback relay: invalid port \"70000\""},
      {[](TransportConfig& c) { c.fallbackRelay = "192.0.2.1:x"; },
       "invalid ZeroTier TCP fallback relay: invalid port \"x\""},
      {[](TransportConfig& c) { c.fallbackRelay = "192.0.2.1:0"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
      {[](TransportConfig& c) { c.fallbackRelay = ":443"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    TransportConfig c = base();
    rows[i].edit(c);
    auto r = ValidateTransportConfig(c);
    // A row that should fail but passes is compared as the text "ok", which gives a readable
    // mismatch and keeps error() from being called on a success.
    if (rows[i].err.empty())
      EXPECT_TRUE(r) << i << ": " << r.error().Text();
    else
      EXPECT_EQ(r ? std::string("ok") : r.error().Text(), rows[i].err) << i;
  }
  TransportConfig one = base();
  // A secondary port of -1 turns the second socket off, in contrast to 0, which is merely an
  // accepted port value.
  one.secondaryPort = -1;
  EXPECT_FALSE(one.SecondSocket());
  for (const char* m : {"auto", "force", "disable"}) EXPECT_TRUE(ParseFallbackMode(m)) << m;
  // Mode names are matched with their case, and an empty text does not fall back to a default
  // mode.
  for (const char* m : {"", "FORCE", "Auto"}) EXPECT_FALSE(ParseFallbackMode(m)) << m;
}

// A StateFS held in one map, with the full name as the key, so "moons.d/x" needs no directory. It
// keeps the permission beside the content because the store's choice of permission is one of the
// things under test.
class ztMemFS final : public StateFS {
 public:
  Result<std::string> Open(const std::string& name) override {
    auto it = files.find(name);
    // The error has to be ENOENT and not just some failure: the test below expects the store to
    // report a file that does not exist as an empty value, not as an error.
    if (it == files.end()) return Fail(Error::FromErrno(ENOENT));
    return it->second.first;
  }
  Result<void> WriteFile(const std::string& name, std::string_view data, unsigned permission) override {
    // Replaces content and permission together, so a second write leaves nothing of the first.
    files[name] = {std::string(data), permission};
    return {};
  }
  Result<void> Remove(const std::string& name) override {
    // A second removal of the same name fails here with ENOENT. StateStore::Delete is expected to
    // turn that into success, which makes deleting repeatable.
    if (files.erase(name) == 0) return Fail(Error::FromErrno(ENOENT));
    return {};
  }
  // Name to content and permission, public so that a test can look past the store at what was
  // really written.
  std::map<std::string, std::pair<std::string, unsigned>> files;
};

TEST(ZeroTierStateStore, MissingIsEmptyAndFilesArePrivate) {
  auto fs = std::make_shared<ztMemFS>();
  StateStore store(fs);
  auto none = store.Get("identity.secret");
  // Two layers are checked in turn: the call succeeded, and the optional inside it is empty. A
  // caller that tests only the outer result would take an absent file for a present one.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store.Put("moons.d/000000cafebabe01.moon", "x"));
  // State files may hold private keys, hence read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(fs->files["moons.d/000000cafebabe01.moon"].second, 0600u);
  // The first dereference unwraps the result, the second the optional. Both would be invalid had
  // the file not been written just above.
  EXPECT_EQ(**store.Get("moons.d/000000cafebabe01.moon"), "x");
  EXPECT_TRUE(store.Delete("moons.d/000000cafebabe01.moon"));
  EXPECT_TRUE(store.Delete("moons.d/000000cafebabe01.moon"));  // missing: removed already
}

TEST(ZeroTierProduct, NoNodeInThisBuild) {
  auto p = NewProductPlatform();
  const uint8_t bytes[] = {1, 2, 3};
  // Three arbitrary bytes are enough: the planet is accepted and its bytes are kept without a look
  // at their meaning.
  auto planet = p->ParsePlanet(bytes);
  ASSERT_TRUE(planet);
  EXPECT_EQ((*planet)->bytes.size(), 3u);
  TransportConfig c;
  auto t = p->NewTransport(c);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "ZeroTier client node is not available in this build");
  // Callers can branch on the kind of error, so the kind is checked as well as the wording, which
  // may change independently.
  EXPECT_TRUE(Is(t.error(), ErrNotAvailable()));
}

}  // namespace
}  // namespace zarvo::platform::zerotier

// ---- the Ethernet IP link ----

namespace zarvo::platform::zerotier {
namespace {

constexpr uint64_t kZtNwid = 0x8056c2e21c000001ULL;
// A MAC sits in the low 48 bits with its first byte highest: 0x32aabbccdd01 is 32:aa:bb:cc:dd:01,
// the form the kernel test looks for. The first byte 0x32 marks a unicast, locally administered
// address.
constexpr uint64_t kZtOwnMAC = 0x32aabbccdd01ULL, kZtPeerMAC = 0x32aabbccdd02ULL;

// The node as the link sees it: frames sent are recorded (or handed on).
class ztRecordingNode : public Node {
 public:
  uint64_t Address() const override { return 0x89e92ceee5ULL; }
  // From here to LoginURL the calls succeed without effect. The link tests observe the node only
  // through MAC, SendFrame and the multicast groups.
  Result<void> Orbit(uint64_t, uint64_t) override { return {}; }
  Result<void> Join(uint64_t) override { return {}; }
  Result<void> RefreshNetwork(uint64_t) override { return {}; }
  NetworkInfo Network(uint64_t) const override { return {}; }
  void RunBackground(std::stop_token) override {}
  void Close() override {}
  bool EventMatchesState(const Event&) const override { return true; }
  Result<void> RotateIdentity(const StateStore&) override { return {}; }
  Result<std::string> LoginURL(const std::string&) const override { return std::string(); }
  // The same MAC for every network. The tests expect it as the source of the frames the link sends
  // and as the destination of those it accepts.
  uint64_t MAC(uint64_t) const override { return kZtOwnMAC; }
  Result<void> SendFrame(const Frame& f) override {
    std::lock_guard lock(mu);
    // A frame goes either to the handler or into the record, never to both, so Take finds nothing
    // while onSend is set. The handler runs with the mutex held and must not call back into
    // SendFrame, Take or the group methods, as std::mutex cannot be locked twice by one thread.
    if (onSend) return onSend(f);
    sent.push_back(f);
    return {};
  }
  Result<void> MulticastSubscribe(uint64_t, uint64_t mac) override {
    std::lock_guard lock(mu);
    // A set, so joining a group twice counts once and a single unsubscribe leaves it.
    groups.insert(mac);
    return {};
  }
  Result<void> MulticastUnsubscribe(uint64_t, uint64_t mac) override {
    std::lock_guard lock(mu);
    groups.erase(mac);
    return {};
  }
  std::vector<Frame> Take() {
    std::lock_guard lock(mu);
    // Hands over the record and leaves it empty, so each call returns just the frames sent since
    // the last one. Tests also call it for that effect alone, to discard frames they do not care
    // about.
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<Frame> sent;
  std::set<uint64_t> groups;
  std::function<Result<void>(const Frame&)> onSend;
};

std::vector<uint8_t> ZtIPv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint8_t proto,
                            std::vector<uint8_t> body) {
  // A header of 20 bytes without options. Fields not set below stay zero, including the checksum,
  // which must be zero while the sum is taken.
  std::vector<uint8_t> p(20, 0);
  // Version 4 in the high half, and a header length of 5 words of 4 bytes in the low half, which
  // makes 20 bytes.
  p[0] = 0x45;
  const size_t total = 20 + body.size();
  // The total length counts the header too: an echo with a 10-byte body gives 30. The link relies
  // on this field to cut Ethernet padding off.
  p[2] = static_cast<uint8_t>(total >> 8), p[3] = static_cast<uint8_t>(total);
  p[8] = 64, p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The complement of the folded sum, stored high byte first. The casts drop the upper bits that
  // the complement of a 32-bit value sets.
  p[10] = static_cast<uint8_t>(~sum >> 8), p[11] = static_cast<uint8_t>(~sum);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The Internet checksum over two parts, returned ready to store. Each part starts on a new 16-bit
// word, so the pseudo header must have an even length; an odd last byte of the body is summed as
// if a zero followed it. The checksum field in the body must be zero beforehand.
uint16_t ZtSum(const std::vector<uint8_t>& pseudo, const std::vector<uint8_t>& body) {
  uint32_t sum = 0;
  auto add = [&](const std::vector<uint8_t>& v) {
    for (size_t i = 0; i < v.size(); i += 2) sum += static_cast<uint32_t>(v[i] << 8 | (i + 1 < v.size() ? v[i + 1] : 0));
  };
  add(pseudo);
  add(body);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> ZtEcho4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t seq) {
  // An echo request is type 8, with identifier 0x1234 and the sequence number in bytes 6 and 7.
  // The sequence number is what lets the tests tell queued packets apart.
  std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x12, 0x34, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 'z', 't'};
  // ICMP for IPv4 has no pseudo header, hence the empty first part. For sequence 1 the words 0800,
  // 0000, 1234, 0001 and 7a74 add up to 94a9, whose complement 6b56 is stored.
  const uint16_t s = ZtSum({}, icmp);
  icmp[2] = static_cast<uint8_t>(s >> 8), icmp[3] = static_cast<uint8_t>(s);
  return ZtIPv4(src, dst, 1, icmp);
}

// Addresses in fd80::/64, differing in the last 16 bits: ZtV6(2) is fd80::2, the link's own
// address in ZtConfig, and ZtV6(1) is the peer's.
std::array<uint8_t, 16> ZtV6(uint16_t last) {
  return {0xfd, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last)};
}

// An IPv6 packet of ICMPv6 (next header 58) with its checksum filled.
std::vector<uint8_t> ZtIPv6(std::array<uint8_t, 16> src, std::array<uint8_t, 16> dst, std::vector<uint8_t> icmp,
                            uint8_t hops = 64) {
  // The pseudo header is 40 bytes: both addresses, a 32-bit length of the ICMPv6 message, three
  // zeros and the next header 58. Unlike in IPv4, the addresses are thereby covered by the
  // message's checksum.
  std::vector<uint8_t> pseudo(src.begin(), src.end());
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(icmp.size() >> 8), static_cast<uint8_t>(icmp.size()), 0, 0, 0, 58});
  // Cleared whatever the caller passed, as old checksum bytes would enter the new sum. The message
  // must therefore have at least four bytes.
  icmp[2] = icmp[3] = 0;
  const uint16_t s = ZtSum(pseudo, icmp);
  icmp[2] = static_cast<uint8_t>(s >> 8), icmp[3] = static_cast<uint8_t>(s);
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  // The payload length leaves out the fixed 40-byte header, unlike the total length of IPv4.
  p[4] = static_cast<uint8_t>(icmp.size() >> 8), p[5] = static_cast<uint8_t>(icmp.size());
  p[6] = 58, p[7] = hops;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

std::vector<uint8_t> ZtEcho6(std::array<uint8_t, 16> src, std::array<uint8_t, 16> dst, uint16_t seq) {
  // Type 128 is the echo request. Its checksum is left at zero because ZtIPv6 fills it in.
  return ZtIPv6(src, dst, {128, 0, 0, 0, 0x12, 0x34, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 'z', 't'});
}

// A neighbour advertisement for target from mac (or a solicitation).
std::vector<uint8_t> ZtND(uint8_t type, std::array<uint8_t, 16> src, std::array<uint8_t, 16> dst,
                          std::array<uint8_t, 16> target, uint64_t mac, uint8_t hops = 255) {
  // 32 bytes: type, code and checksum, four bytes of flags or reserved space, the 16-byte target
  // from offset 8, and one 8-byte option from offset 24. The default hop limit of 255 is the one
  // neighbour discovery demands; a lower value is passed to test the refusal.
  std::vector<uint8_t> icmp(32, 0);
  icmp[0] = type;
  // Solicited (0x40) and override (0x20), the flags of an answer to a solicitation.
  if (type == 136) icmp[4] = 0x60;
  std::copy(target.begin(), target.end(), icmp.begin() + 8);
  // A solicitation (135) carries the sender's MAC in option 1, an advertisement the target's MAC
  // in option 2. The length 1 counts units of 8 bytes: two for type and length, six for the MAC.
  icmp[24] = type == 135 ? 1 : 2, icmp[25] = 1;
  for (int i = 0; i < 6; ++i) icmp[26 + i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
  return ZtIPv6(src, dst, icmp, hops);
}

std::vector<uint8_t> ZtARP(uint16_t op, uint64_t sha, std::array<uint8_t, 4> spa, uint64_t tha,
                           std::array<uint8_t, 4> tpa) {
  // Ethernet hardware, IPv4 protocol, address sizes 6 and 4. Only the low byte of the operation is
  // written, so it must stay below 256. With both address pairs the packet is 28 bytes long, which
  // is why a cut to 27 counts as truncated.
  std::vector<uint8_t> a = {0, 1, 8, 0, 6, 4, 0, static_cast<uint8_t>(op)};
  for (int i = 0; i < 6; ++i) a.push_back(static_cast<uint8_t>(sha >> (8 * (5 - i))));
  a.insert(a.end(), spa.begin(), spa.end());
  for (int i = 0; i < 6; ++i) a.push_back(static_cast<uint8_t>(tha >> (8 * (5 - i))));
  a.insert(a.end(), tpa.begin(), tpa.end());
  return a;
}

Frame ZtFrame(uint64_t src, uint64_t dst, uint16_t type, std::vector<uint8_t> payload, uint64_t nwid = kZtNwid) {
  return Frame{nwid, src, dst, type, std::move(payload)};
}

NetworkConfig ZtConfig() {
  NetworkConfig c;
  c.nwid = kZtNwid;
  c.mtu = 2800;
  c.assigned = {"10.147.17.2/24", "fd80::2/64"};
  c.routes = {{"10.147.17.0/24", "", 0, 0}, {"192.168.50.0/24", "10.147.17.254", 0, 0}};
  return c;
}

// A configured link with a recording node and a clock that moves only when a test changes it. The
// clock captures this fixture's address, so the fixture must not be copied or moved while the link
// is in use.
struct ZtLinkFixture {
  std::shared_ptr<ztRecordingNode> node = std::make_shared<ztRecordingNode>();
  std::chrono::system_clock::time_point now{std::chrono::seconds(1000)};
  std::shared_ptr<EthernetIPLink> link;
  explicit ZtLinkFixture(EthernetLinkLimits limits = {}) {
    link = NewEthernetIPLink(kZtNwid, node, [this] { return now; }, limits);
    // A non-fatal check, since the fatal ones return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(link->ApplyConfig(ZtConfig()));
  }
};

TEST(ZeroTierIPLink, ResolvesIPv4AndIPv6NextHopsAndAnswersForItsAddresses) {
  ZtLinkFixture f;
  // Applying the configuration already joined three groups: broadcast for ARP, the solicited-node
  // group made from the last 24 bits of fd80::2, and the all-nodes group ff02::1.
  EXPECT_EQ(f.node->groups, (std::set<uint64_t>{0xffffffffffffULL, 0x3333ff000002ULL, 0x333300000001ULL}));
  // IPv4: the packet waits for the answer to a broadcast request.
  const auto echo = ZtEcho4({10, 147, 17, 2}, {10, 147, 17, 1}, 1);
  ASSERT_TRUE(f.link->WritePacket(echo));
  auto sent = f.node->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].etherType, 0x0806);
  EXPECT_EQ(sent[0].dstMAC, 0xffffffffffffULL);
  EXPECT_EQ(sent[0].srcMAC, kZtOwnMAC);
  EXPECT_EQ(sent[0].payload, ZtARP(1, kZtOwnMAC, {10, 147, 17, 2}, 0, {10, 147, 17, 1}));
  auto consumed = f.link->HandleFrame(ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0806,
                                              ZtARP(2, kZtPeerMAC, {10, 147, 17, 1}, kZtOwnMAC, {10, 147, 17, 2})));
  ASSERT_TRUE(consumed);
  // Neighbour traffic ends inside the link. An empty packet tells the caller that the frame was
  // handled and there is nothing to pass on.
  EXPECT_TRUE(consumed->empty());
  sent = f.node->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dstMAC, kZtPeerMAC);
  EXPECT_EQ(sent[0].etherType, 0x0800);
  EXPECT_EQ(sent[0].payload, echo);
  // Known now: straight out. Through the route's gateway: its MAC is asked.
  ASSERT_TRUE(f.link->WritePacket(echo));
  EXPECT_EQ(f.node->Take().at(0).dstMAC, kZtPeerMAC);
  ASSERT_TRUE(f.link->WritePacket(ZtEcho4({10, 147, 17, 2}, {192, 168, 50, 9}, 2)));
  EXPECT_EQ(f.node->Take().at(0).payload, ZtARP(1, kZtOwnMAC, {10, 147, 17, 2}, 0, {10, 147, 17, 254}));
  // A request for our address is answered, and teaches the asker.
  const uint64_t other = 0x32aabbccdd03ULL;
  ASSERT_TRUE(f.link->HandleFrame(
      ZtFrame(other, 0xffffffffffffULL, 0x0806, ZtARP(1, other, {10, 147, 17, 3}, 0, {10, 147, 17, 2}))));
  sent = f.node->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dstMAC, other);
  // Sender and target change places in the answer, and the link's MAC fills the field that was
  // zero in the request.
  EXPECT_EQ(sent[0].payload, ZtARP(2, kZtOwnMAC, {10, 147, 17, 2}, other, {10, 147, 17, 3}));
  ASSERT_TRUE(f.link->WritePacket(ZtEcho4({10, 147, 17, 2}, {10, 147, 17, 3}, 3)));
  EXPECT_EQ(f.node->Take().at(0).dstMAC, other);

  // IPv6: a solicitation to the solicited-node group, the advertisement
  // releases the packet.
  const auto echo6 = ZtEcho6(ZtV6(2), ZtV6(1), 1);
  ASSERT_TRUE(f.link->WritePacket(echo6));
  sent = f.node->Take();
  ASSERT_EQ(sent.size(), 1u);
  // The group MAC is 33:33 followed by the last four bytes of the IPv6 group: ff02::1:ff00:1 gives
  // 33:33:ff:00:00:01.
  EXPECT_EQ(sent[0].dstMAC, 0x3333ff000001ULL);
  const std::array<uint8_t, 16> group = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 1};
  // Comparing whole packets also covers the hop limit of 255, the source option and the checksum,
  // which ZtND builds independently of the link.
  EXPECT_EQ(sent[0].payload, ZtND(135, ZtV6(2), group, ZtV6(1), kZtOwnMAC));
  ASSERT_TRUE(f.link->HandleFrame(ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x86dd, ZtND(136, ZtV6(1), ZtV6(2), ZtV6(1), kZtPeerMAC))));
  sent = f.node->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, echo6);
  EXPECT_EQ(sent[0].dstMAC, kZtPeerMAC);
  // A solicitation for our address gets a solicited advertisement.
  ASSERT_TRUE(f.link->HandleFrame(ZtFrame(other, 0x3333ff000002ULL, 0x86dd,
                                          ZtND(135, ZtV6(3), {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 2}, ZtV6(2), other))));
  sent = f.node->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dstMAC, other);
  auto na = ZtND(136, ZtV6(2), ZtV6(3), ZtV6(2), kZtOwnMAC);
  EXPECT_EQ(sent[0].payload, na);
  // Multicast goes to its group MAC.
  ASSERT_TRUE(f.link->WritePacket(ZtEcho4({10, 147, 17, 2}, {224, 1, 2, 3}, 4)));
  EXPECT_EQ(f.node->Take().at(0).dstMAC, 0x01005e010203ULL);
  ASSERT_TRUE(f.link->WritePacket(ZtEcho4({10, 147, 17, 2}, {10, 147, 17, 255}, 5)));
  EXPECT_EQ(f.node->Take().at(0).dstMAC, 0xffffffffffffULL);
  // IP packets for us come out trimmed to their own length.
  auto in = echo;
  // Turns the echo into a packet addressed to the link. Exchanging the two addresses moves whole
  // 16-bit words, so the header sum and its checksum stay right.
  std::swap_ranges(in.begin() + 12, in.begin() + 16, in.begin() + 16);
  auto padded = in;
  padded.resize(in.size() + 6, 0);  // Ethernet padding
  auto got = f.link->HandleFrame(ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0800, padded));
  ASSERT_TRUE(got);
  // The frame carried 36 bytes, the header says 30, and the header wins.
  EXPECT_EQ(*got, in);
}

TEST(ZeroTierIPLink, BadFramesAreRefusedNeverReadPastTheirEnd) {
  ZtLinkFixture f;
  // The three base messages are well formed and meant for this link, so the change made by a row
  // is the reason for its refusal.
  auto arp = ZtARP(1, kZtPeerMAC, {10, 147, 17, 1}, 0, {10, 147, 17, 2});
  auto v4 = ZtEcho4({10, 147, 17, 1}, {10, 147, 17, 2}, 1);
  auto ns = ZtND(135, ZtV6(1), ZtV6(2), ZtV6(2), kZtPeerMAC);
  struct Row {
    std::string name;
    Frame frame;
    std::string err;  // empty: dropped quietly
  };
  auto cut = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  // Changes one byte and leaves the checksums as they were. Byte 50 of the solicitation, for
  // instance, lies in the target address, so the altered message no longer matches its checksum.
  auto edit = [](std::vector<uint8_t> v, size_t at, uint8_t b) {
    v[at] = b;
    return v;
  };
  // Frames that are merely not for this link, by MAC or group, are dropped without an error;
  // frames that are wrong in themselves are reported. In the header row 0x44 claims 16 bytes, less
  // than the smallest IPv4 header, and EtherType 0x88cc is reported in decimal as 35020.
  const Row rows[] = {
      {"other network", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0800, v4, kZtNwid + 1), "frame for another network 8056c2e21c000002"},
      {"oversized", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0800, std::vector<uint8_t>(10041, 0x45)), "frame too large"},
      {"not our MAC", ZtFrame(kZtPeerMAC, 0x32aabbccdd09ULL, 0x0800, v4), ""},
      {"group not joined", ZtFrame(kZtPeerMAC, 0x01005e000001ULL, 0x0800, v4), ""},
      {"EtherType", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x88cc, v4), "unsupported EtherType 35020"},
      {"ARP short", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0806, cut(arp, 27)), "truncated ARP packet"},
      {"ARP empty", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0806, {}), "truncated ARP packet"},
      {"ARP hardware", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0806, edit(arp, 1, 6)), "unsupported ARP packet"},
      {"ARP sizes", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0806, edit(arp, 5, 16)), "unsupported ARP packet"},
      {"ARP spoofed", ZtFrame(0x32aabbccdd07ULL, kZtOwnMAC, 0x0806, arp), "ARP sender does not match its frame"},
      {"ARP op", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0806, edit(arp, 7, 9)), "unsupported ARP operation 9"},
      {"IPv4 short", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0800, cut(v4, 19)), "malformed IPv4 packet"},
      {"IPv4 length", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0800, cut(v4, v4.size() - 1)), "malformed IPv4 packet"},
      {"IPv4 header", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0800, edit(v4, 0, 0x44)), "malformed IPv4 packet"},
      {"IPv4 version", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0800, edit(v4, 0, 0x65)), "malformed IPv4 packet"},
      {"IPv6 short", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x86dd, cut(ns, 39)), "malformed IPv6 packet"},
      {"IPv6 length", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x86dd, cut(ns, ns.size() - 1)), "malformed IPv6 packet"},
      {"ND hops", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x86dd, ZtND(135, ZtV6(1), ZtV6(2), ZtV6(2), kZtPeerMAC, 254)),
       "neighbour discovery with hop limit below 255"},
      {"ND checksum", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x86dd, edit(ns, 50, 0xee)), "neighbour discovery checksum mismatch"},
      {"ND option", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x86dd, ZtIPv6(ZtV6(1), ZtV6(2), [] {
                              std::vector<uint8_t> m(32, 0);
                              // The option starts at byte 24 and claims two units of 8 bytes, but
                              // 8 of the 32 bytes are left. The target is the link's own address
                              // and ZtIPv6 makes the checksum right, so the option length is what
                              // fails.
                              m[0] = 135, m[8] = 0xfd, m[9] = 0x80, m[23] = 2, m[24] = 1, m[25] = 2;  // 16 bytes claimed
                              return m;
                            }(), 255)),
       "malformed neighbour discovery option"},
      {"ND short", ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x86dd, ZtIPv6(ZtV6(1), ZtV6(2), std::vector<uint8_t>(8, 0) = {135, 0, 0, 0, 0, 0, 0, 0}, 255)),
       "truncated neighbour discovery message"},
  };
  for (const auto& r : rows) {
    auto got = f.link->HandleFrame(r.frame);
    if (r.err.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().Text();
      EXPECT_TRUE(got->empty()) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().Text(), r.err) << r.name;
    }
  }
  // The table holds ARP requests and solicitations for the link's own addresses, and none of them
  // may draw an answer once refused.
  EXPECT_TRUE(f.node->Take().empty());
  // Packets the link cannot place.
  EXPECT_EQ(f.link->WritePacket({}).error().Text(), "empty IP packet");
  EXPECT_EQ(f.link->WritePacket(cut(v4, 19)).error().Text(), "malformed IP packet");
  EXPECT_EQ(f.link->WritePacket(ZtEcho4({10, 147, 17, 2}, {8, 8, 8, 8}, 1)).error().Text(),
            "destination 8.8.8.8 is outside ZeroTier managed routes");
}

TEST(ZeroTierIPLink, DestinationsAndMulticastMACs) {
  ZtLinkFixture f;
  const std::pair<std::string, bool> rows[] = {
      {"10.147.17.1", true},   {"10.147.17.200", true}, {"192.168.50.9", true}, {"224.0.0.251", true},
      {"255.255.255.255", true}, {"fd80::1", true},     {"ff02::1", true},      {"::ffff:10.147.17.9", true},
      {"10.147.18.1", false},  {"8.8.8.8", false},      {"fd81::1", false},     {"nas.lab", false},
      {"", false},
  };
  for (const auto& [ip, ok] : rows) {
    auto r = f.link->ValidateDestination(ip);
    EXPECT_EQ(r.has_value(), ok) << ip;
    if (!ok) EXPECT_EQ(r.error().Text(), "destination " + ip + " is outside ZeroTier managed routes");
  }
  // Without an IPv6 address nothing of that family is covered, multicast
  // included; a default route covers the rest of its family.
  NetworkConfig c;
  c.nwid = kZtNwid;
  c.assigned = {"10.147.17.2/24"};
  c.routes = {{"0.0.0.0/0", "10.147.17.254", 0, 0}};
  ASSERT_TRUE(f.link->ApplyConfig(c));
  EXPECT_TRUE(f.link->ValidateDestination("8.8.8.8"));
  EXPECT_FALSE(f.link->ValidateDestination("ff02::1"));
  // A new configuration replaces the old one entirely: the two IPv6 groups joined by the fixture
  // have been left, and broadcast alone remains.
  EXPECT_EQ(f.node->groups, (std::set<uint64_t>{0xffffffffffffULL}));
  c.assigned = {"10.147.17.300/24"};
  EXPECT_EQ(f.link->ApplyConfig(c).error().Text(), "invalid ZeroTier managed address 10.147.17.300/24");

  const std::pair<std::string, uint64_t> macs[] = {
      {"224.0.0.251", 0x01005e0000fbULL}, {"239.255.255.250", 0x01005e7ffffaULL}, {"ff02::1", 0x333300000001ULL},
      {"ff02::1:ff00:2", 0x3333ff000002ULL}, {"10.0.0.1", 0}, {"fd80::1", 0}, {"x", 0},
  };
  for (const auto& [ip, mac] : macs) EXPECT_EQ(MulticastMAC(ip), mac) << ip;
}

TEST(ZeroTierIPLink, NeighbourTableIsBoundedAndUnansweredRequestsGiveUp) {
  EthernetLinkLimits limits;
  limits.neighbours = 4;
  limits.pendingPerNeighbour = 2;
  ZtLinkFixture f(limits);
  // Six hosts compete for four places, and every write still succeeds: a full table gives up an
  // entry instead of refusing the packet. Host 15, the last one, is still present, as the next
  // writes to it cause no new request.
  for (uint8_t host = 10; host < 16; ++host)
    ASSERT_TRUE(f.link->WritePacket(ZtEcho4({10, 147, 17, 2}, {10, 147, 17, host}, host)));
  EXPECT_EQ(f.link->NeighbourCount(), 4u);
  f.node->Take();
  // Three packets for one host: the oldest is dropped, two wait.
  for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(f.link->WritePacket(ZtEcho4({10, 147, 17, 2}, {10, 147, 17, 15}, seq)));
  EXPECT_TRUE(f.node->Take().empty());  // asked once within the second
  // One request a second, three in all, then the entry and its packets go.
  for (int s = 1; s <= 2; ++s) {
    // The clock moves before the tick, so the time the link reads for itself agrees with the time
    // it is given.
    f.now += std::chrono::seconds(1);
    f.link->Tick(f.now);
    EXPECT_EQ(f.node->Take().size(), 4u) << s;  // one per waiting entry
  }
  f.now += std::chrono::seconds(1);
  // With requests at seconds 0, 1 and 2 the three attempts are used up, so the tick at second 3
  // sends nothing and clears all four entries.
  f.link->Tick(f.now);
  EXPECT_TRUE(f.node->Take().empty());
  EXPECT_EQ(f.link->NeighbourCount(), 0u);
  // An answer now finds nothing waiting.
  ASSERT_TRUE(f.link->HandleFrame(ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0806,
                                          ZtARP(2, kZtPeerMAC, {10, 147, 17, 15}, kZtOwnMAC, {10, 147, 17, 2}))));
  EXPECT_TRUE(f.node->Take().empty());
  // Answered: the two newest packets leave in order.
  for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(f.link->WritePacket(ZtEcho4({10, 147, 17, 2}, {10, 147, 17, 15}, seq)));
  // Discards the new ARP request, so that the next Take holds only the packets released by the
  // answer.
  f.node->Take();
  ASSERT_TRUE(f.link->HandleFrame(ZtFrame(kZtPeerMAC, kZtOwnMAC, 0x0806,
                                          ZtARP(2, kZtPeerMAC, {10, 147, 17, 15}, kZtOwnMAC, {10, 147, 17, 2}))));
  auto sent = f.node->Take();
  // Three packets were written to a queue of two: sequence 1 was pushed out, and 2 and 3 leave in
  // the order of writing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, ZtEcho4({10, 147, 17, 2}, {10, 147, 17, 15}, 2));
  EXPECT_EQ(sent[1].payload, ZtEcho4({10, 147, 17, 2}, {10, 147, 17, 15}, 3));
}

}  // namespace
}  // namespace zarvo::platform::zerotier

// ---- the link against the kernel ----
//
// A TAP device in a namespace of the test's own stands for the rest of the
// network: the kernel at 10.147.17.1/24 and fd80::1/64 resolves us and
// answers our pings through the link.

namespace zarvo::platform::zerotier {
namespace {

class ZeroTierTapInner : public ::testing::Test {
 protected:
  // The device name arrives through the environment, which KernelIsThePeer sets when it starts
  // this binary again inside the namespace. In a plain run the variable is absent and the test
  // skips before it touches any device.
  void SetUp() override {
    const char* dev = std::getenv("ZARVO_ZT_TAP");
    if (!dev) GTEST_SKIP() << "runs inside the namespace only";
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
    ifreq ifr{};
    // TAP delivers whole Ethernet frames, and IFF_NO_PI leaves out the 4-byte prefix, so the
    // destination MAC starts at byte 0 of each read as AwaitPacket expects.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed structure keeps the name terminated even
    // if it is too long.
    std::strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd_, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    // Set before the link exists, so every frame it sends goes to the device and none into the
    // record.
    node_->onSend = [this](const Frame& f) { return zarvo::testing::WriteZeroTierFrame(fd_, f); };
    link_ = NewEthernetIPLink(kZtNwid, node_, [] { return std::chrono::system_clock::now(); });
    ASSERT_TRUE(link_->ApplyConfig(ZtConfig()));
  }
  void TearDown() override {
    // Teardown runs after a skipped or failed setup as well, when no descriptor may have been
    // opened.
    if (fd_ >= 0) ::close(fd_);
  }
  // Feeds the kernel's frames to the link until it hands out an IP packet
  // that `want` accepts; each poll waits for the next frame.
  bool AwaitPacket(const std::function<bool(const std::vector<uint8_t>&)>& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut into slices of 200 ms so that the 10-second limit is looked at again even
      // when no frame arrives.
      if (::poll(&p, 1, 200) <= 0) continue;
      uint8_t buf[2048];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // Drops whatever is too short for an Ethernet header, which includes the -1 of a failed
      // read.
      if (n < 14) continue;
      Frame f;
      f.nwid = kZtNwid;
      for (int i = 0; i < 6; ++i) f.dstMAC = f.dstMAC << 8 | buf[i];
      for (int i = 6; i < 12; ++i) f.srcMAC = f.srcMAC << 8 | buf[i];
      f.etherType = static_cast<uint16_t>(buf[12] << 8 | buf[13]);
      f.payload.assign(buf + 14, buf + n);
      // This call does more than unpack: it answers the kernel's requests, learns its MAC and
      // releases waiting packets. A ping written earlier may therefore leave only from here.
      // Errors are passed over, as the kernel may also send frames the link does not accept.
      auto pkt = link_->HandleFrame(f);
      if (pkt && !pkt->empty() && want(*pkt)) return true;
    }
    return false;
  }
  int fd_ = -1;
  std::shared_ptr<ztRecordingNode> node_ = std::make_shared<ztRecordingNode>();
  std::shared_ptr<EthernetIPLink> link_;
};

TEST_F(ZeroTierTapInner, PingsTheKernelOverIPv4AndIPv6) {
  // The kernel's MAC is not known yet, so this queues the echo and sends an ARP request. The echo
  // follows once AwaitPacket feeds the kernel's answer to the link.
  ASSERT_TRUE(link_->WritePacket(ZtEcho4({10, 147, 17, 2}, {10, 147, 17, 1}, 7)));
  EXPECT_TRUE(AwaitPacket([](const std::vector<uint8_t>& p) {
    // After a 20-byte header: protocol 1, ICMP type 0 for an echo reply, and sequence 7 in bytes
    // 26 and 27. Bytes 12 and 15 check the first and last parts of the source 10.147.17.1.
    return p.size() >= 28 && p[9] == 1 && p[20] == 0 && p[26] == 0 && p[27] == 7 && p[12] == 10 && p[15] == 1;
  })) << "no IPv4 echo reply";
  ASSERT_TRUE(link_->WritePacket(ZtEcho6(ZtV6(2), ZtV6(1), 9)));
  EXPECT_TRUE(AwaitPacket([](const std::vector<uint8_t>& p) {
    // Version 6, next header 58 and type 129, the echo reply, right after the 40-byte header. Byte
    // 47 is the low byte of the sequence number, and byte 23 the last byte of the source fd80::1.
    return p.size() >= 48 && p[0] >> 4 == 6 && p[6] == 58 && p[40] == 129 && p[47] == 9 && p[23] == 1;
  })) << "no IPv6 echo reply";
  // The kernel's neighbour tables hold our MAC for both addresses.
  std::string neigh;
  // The child process inherits this namespace, so the command sees the test's device and not the
  // host's.
  if (FILE* f = ::popen("ip neigh show dev " ZT_TAP_NAME, "r")) {
    char b[512];
    while (size_t n = std::fread(b, 1, sizeof b, f)) neigh.append(b, n);
    ::pclose(f);
  }
  EXPECT_NE(neigh.find("10.147.17.2 lladdr 32:aa:bb:cc:dd:01"), std::string::npos) << neigh;
  EXPECT_NE(neigh.find("fd80::2 lladdr 32:aa:bb:cc:dd:01"), std::string::npos) << neigh;
}

// The outer half of the pair: it builds the namespace and the device, then runs the inner tests
// there in a process of their own and judges them by exit status and output.
TEST(ZeroTierTap, KernelIsThePeer) {
  zarvo::testing::NetnsLab lab;
  const std::string ns = lab.Add("zt");
  // The device is created first and persists, so the inner test attaches to it by name with its
  // addresses already set. With nodad the kernel uses fd80::1 at once instead of probing for
  // duplicates first.
  lab.Run({
      "ip -n " + ns + " tuntap add dev " ZT_TAP_NAME " mode tap",
      "ip -n " + ns + " addr add 10.147.17.1/24 dev " ZT_TAP_NAME,
      "ip -n " + ns + " addr add fd80::1/64 dev " ZT_TAP_NAME " nodad",
      "ip -n " + ns + " link set " ZT_TAP_NAME " up",
  });
  ZARVO_REQUIRE_NETNS(lab);
  auto inner = zarvo::testing::NetnsLab::RunThisBinary(ns, "ZeroTierTapInner.*", {"ZARVO_ZT_TAP=" ZT_TAP_NAME});
  EXPECT_EQ(inner.status, 0) << inner.output;
  EXPECT_NE(inner.output.find("[  PASSED  ]"), std::string::npos) << inner.output;
  // A skipped test does not make the process fail, so the exit status alone would let a run pass
  // in which the device name never reached the inner tests.
  EXPECT_EQ(inner.output.find("SKIPPED"), std::string::npos) << inner.output;
}

}  // namespace
}  // namespace zarvo::platform::zerotier
