/*
 * Checks the DHCPv4 codec from both sides: Marshal's output is compared with expected bytes at
 * fixed offsets, and Parse is fed replies laid out by hand. Reply builds those without calling
 * Marshal, so a mistake made alike in both directions would still show. Round trips then compare
 * whole Message values. The tests use no sockets and share nothing but the constant kMac and the
 * Reply helper.
 */
#include <gtest/gtest.h>

#include "lib/dhcpv4/dhcpv4.h"
#include "lib/dhcpv4/tests/test_util.h"

namespace zarvo::dhcpv4 {
namespace {

using testutil::IP;

const std::vector<uint8_t> kMac = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

// A reply as a server sends it: fixed part, cookie, then the given option bytes.
std::vector<uint8_t> Reply(uint32_t xid, std::vector<uint8_t> options) {
  // 236 bytes of fixed part plus 4 of cookie, so the first option byte lands at index 240. Fields
  // not set below stay zero.
  std::vector<uint8_t> w(240, 0);
  w[0] = OpcodeBootReply;
  w[1] = HwTypeEthernet;
  w[2] = 6;
  // Big-endian: for xid 0x01020304 the shifts 24, 16, 8 and 0 give w[4] = 1 up to w[7] = 4.
  for (int i = 0; i < 4; ++i) w[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(xid >> (24 - 8 * i));
  w[16] = 192, w[17] = 168, w[18] = 1, w[19] = 50;  // yiaddr
  std::copy(kMac.begin(), kMac.end(), w.begin() + 28);
  w[236] = 99, w[237] = 130, w[238] = 83, w[239] = 99;
  w.insert(w.end(), options.begin(), options.end());
  return w;
}

TEST(Dhcpv4, DiscoverWireForm) {
  Message d = NewDiscoveryWithXid(kMac, 0xdeadbeef);
  auto w = Marshal(d).value();
  ASSERT_EQ(w.size(), kMinSendSize);
  EXPECT_EQ(w[0], OpcodeBootRequest);
  EXPECT_EQ(w[1], HwTypeEthernet);
  EXPECT_EQ(w[2], 6);
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 4, w.begin() + 8), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(w[10], 0x80);  // broadcast flag
  EXPECT_EQ(w[11], 0);
  EXPECT_TRUE(std::all_of(w.begin() + 12, w.begin() + 28, [](uint8_t b) { return b == 0; }));  // addresses
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 28, w.begin() + 34), kMac);
  // 14 bytes: 4 of cookie, 3 for the message type, 6 for the parameter request list and 1 for End.
  // Padding therefore starts at 236 + 14 = 250, where the zero check below begins.
  std::vector<uint8_t> opts(w.begin() + 236, w.begin() + 236 + 14);
  EXPECT_EQ(opts, (std::vector<uint8_t>{99, 130, 83, 99, 53, 1, 1, 55, 4, 1, 3, 15, 6, 255}));
  EXPECT_TRUE(std::all_of(w.begin() + 250, w.end(), [](uint8_t b) { return b == 0; }));

  auto back = Parse(w).value();
  EXPECT_EQ(back, d);
  EXPECT_EQ(back.MessageType(), MessageTypeDiscover);
  EXPECT_TRUE(back.Broadcast());

  // Random ids differ between calls.
  auto a = NewDiscovery(kMac).value(), b = NewDiscovery(kMac).value();
  // A third id keeps this from failing by chance: one equal pair is tolerated, and only three
  // equal ids count as not random.
  auto c = NewDiscovery(kMac).value();
  EXPECT_FALSE(a.xid == b.xid && b.xid == c.xid);
}

// A malformed option value does not make Parse fail; the accessor reports it instead. Five DNS
// bytes are not whole IPv4 addresses, so DNS() is empty, and a two-byte message type gives no
// type. Repeated instances are joined in order before decoding.
TEST(Dhcpv4, OfferAndAckOptions) {
  struct {
    std::string what;
    std::vector<uint8_t> options;
    std::optional<uint8_t> type;
    std::optional<netip::Addr> server;
    std::vector<netip::Addr> dns;
  } cases[] = {
      {"offer",
       {53, 1, 2, 54, 4, 192, 168, 1, 1, 1, 4, 255, 255, 255, 0, 3, 4, 192, 168, 1, 1, 6, 8, 192, 168, 1, 1, 192, 168,
        1, 2, 252, 3, 'a', 'b', 'c', 255},
       MessageTypeOffer,
       IP("192.168.1.1"),
       {IP("192.168.1.1"), IP("192.168.1.2")}},
      {"ack without DNS", {53, 1, 5, 54, 4, 10, 0, 0, 1, 255}, MessageTypeAck, IP("10.0.0.1"), {}},
      {"pads, no End", {0, 0, 53, 1, 2, 0, 6, 4, 9, 9, 9, 9}, MessageTypeOffer, std::nullopt, {IP("9.9.9.9")}},
      {"DNS split over two instances", {53, 1, 2, 6, 4, 1, 1, 1, 1, 6, 4, 8, 8, 8, 8, 255},
       MessageTypeOffer, std::nullopt, {IP("1.1.1.1"), IP("8.8.8.8")}},
      {"DNS of 5 bytes", {53, 1, 2, 6, 5, 1, 1, 1, 1, 1, 255}, MessageTypeOffer, std::nullopt, {}},
      {"type of 2 bytes", {53, 2, 2, 2, 255}, std::nullopt, std::nullopt, {}},
      {"after End ignored", {53, 1, 2, 255, 6, 4, 1, 1, 1, 1}, MessageTypeOffer, std::nullopt, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Parse(Reply(0x01020304, c.options));
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->xid, 0x01020304u);
    EXPECT_EQ(m->yiaddr, IP("192.168.1.50"));
    EXPECT_EQ(m->MessageType(), c.type);
    EXPECT_EQ(m->ServerIdentifier(), c.server);
    EXPECT_EQ(m->DNS(), c.dns);
  }
  // cases[0] here and cases[4] below pick the full offer and the 5-byte DNS row by position, so
  // new rows belong at the end of the table.
  auto m = Parse(Reply(1, cases[0].options)).value();
  ASSERT_NE(m.options.Get(252), nullptr);  // unknown options kept raw
  EXPECT_EQ(*m.options.Get(252), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(m.IPs(OptionRouter).value(), (std::vector<netip::Addr>{IP("192.168.1.1")}));
  // IPs() reports the bad length as a failure, while DNS() turned the same option into an empty
  // list above.
  EXPECT_FALSE(Parse(Reply(1, cases[4].options))->IPs(OptionDomainNameServer));
}

TEST(Dhcpv4, OverloadedFileAndSnameCarryOptions) {
  // Option 52 with value 3 marks both text fields as holding options. file starts at offset 108
  // and sname at 44, and each carries its own End.
  auto w = Reply(7, {53, 1, 2, 52, 1, 3, 255});
  std::vector<uint8_t> in_file = {6, 4, 192, 0, 2, 53, 255};
  std::vector<uint8_t> in_sname = {54, 4, 192, 0, 2, 1, 255};
  std::copy(in_file.begin(), in_file.end(), w.begin() + 108);
  std::copy(in_sname.begin(), in_sname.end(), w.begin() + 44);
  auto m = Parse(w).value();
  EXPECT_EQ(m.DNS(), (std::vector<netip::Addr>{IP("192.0.2.53")}));
  EXPECT_EQ(m.ServerIdentifier(), IP("192.0.2.1"));
  EXPECT_TRUE(m.file.empty());

  // Without the overload flag they are plain text fields.
  auto plain = Reply(7, {53, 1, 2, 255});
  std::string boot = "pxelinux.0";
  std::copy(boot.begin(), boot.end(), plain.begin() + 108);
  auto p = Parse(plain).value();
  EXPECT_EQ(p.file, boot);
  EXPECT_TRUE(p.DNS().empty());
  EXPECT_EQ(Parse(Marshal(p).value()).value(), p);
}

TEST(Dhcpv4, HostileInputFailsCleanly) {
  auto bad_cookie = Reply(1, {255});
  bad_cookie[239] = 0;
  // The message stops right after the code byte, at index 240, so there is no length byte to read.
  auto lone_code = Reply(1, {53});
  lone_code.resize(241);
  // Value 1 overloads file only. Its first option claims 200 bytes, but after code and length just
  // 126 of the field's 128 remain.
  auto overload_overrun = Reply(1, {52, 1, 1, 255});
  overload_overrun[108] = 6;
  overload_overrun[109] = 200;
  struct {
    std::string what;
    std::vector<uint8_t> wire;
    std::string err;
  } cases[] = {
      {"empty", {}, "dhcpv4: message too short"},
      {"no cookie", std::vector<uint8_t>(236, 0), "dhcpv4: message too short"},
      {"bad cookie", bad_cookie, "dhcpv4: bad magic cookie"},
      {"option length past the end", Reply(1, {53, 1, 2, 6, 8, 1, 2, 3}), "dhcpv4: option overflows the message"},
      {"code without length", lone_code, "dhcpv4: option overflows the message"},
      {"overloaded file overrun", overload_overrun, "dhcpv4: option overflows the message"},
  };
  for (auto& c : cases) {
    auto m = Parse(c.wire);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().Text(), c.err) << c.what;
  }
}

TEST(Dhcpv4, LongOptionsSplitAndJoin) {
  Message m = NewDiscoveryWithXid(kMac, 1);
  // One length byte covers at most 255 bytes, so 600 must be split as 255 + 255 + 90, three
  // instances of one code.
  std::vector<uint8_t> big(600);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  m.options.Set(OptionDomainName, big);
  auto w = Marshal(m).value();
  // 240 up to the options, 3 for the type, 6 for the request list, three 2-byte instance headers,
  // 600 of data and End: 856 bytes, with no padding.
  EXPECT_EQ(w.size(), 240u + 3 + 6 + 3 * 2 + 600 + 1);
  EXPECT_EQ(Parse(w).value(), m);
  // The sname field spans offsets 44 to 107, 64 bytes, so 65 characters must be refused rather
  // than cut.
  m.sname = std::string(65, 'x');
  EXPECT_FALSE(Marshal(m));
}

}  // namespace
}  // namespace zarvo::dhcpv4
