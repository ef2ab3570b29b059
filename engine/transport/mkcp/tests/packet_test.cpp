#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/transport/mkcp/packet.h"
#include "lib/crypto/aeads.h"

namespace zarvo::mkcp {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MkcpAuth, ChecksumSealsKnownBytesAndOpensThem) {
  auto sec = NewSimpleAuthenticator();
  struct Case {
    std::string plain, sealed;
  } cases[] = {{"abc", "88 40 88 3C 88 43 E9 5E EB"}, {"", "11 76 97 CD 11 76"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    sec->Seal(out, {}, Bytes(c.plain));
    EXPECT_EQ(out, Hex(c.sealed)) << c.plain;
    auto opened = sec->Open({}, out);
    ASSERT_TRUE(opened) << c.plain;
    EXPECT_EQ(*opened, Bytes(c.plain));
  }
}

TEST(MkcpAuth, ChecksumRefusesShortAndMismatchedBlocks) {
  auto sec = NewSimpleAuthenticator();
  std::vector<uint8_t> good;
  sec->Seal(good, {}, Bytes("abc"));
  auto wrong_len = good;
  wrong_len.push_back(0);  // one byte more than the length field says
  auto flipped = good;
  flipped[7] ^= 1;
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {1, 2, 3, 4, 5}, Hex("11 76 97 CD 11"), wrong_len, flipped};
  for (const auto& b : bad) {
    auto r = sec->Open({}, b);
    ASSERT_FALSE(r) << b.size();
    EXPECT_EQ(r.error().Text(), "mkcp: invalid auth");
  }
}

TEST(MkcpSegment, SerialisesEachKindByteForByte) {
  DataSegment d;
  d.conv = 0x1234;
  d.option = kOptionClose;
  d.timestamp = 0x01020304;
  d.number = 0x0A0B0C0D;
  d.sending_next = 0x11223344;
  d.payload = Bytes("hi");
  AckSegment a;
  a.conv = 0xBEEF;
  a.receiving_window = 0x00000310;
  a.receiving_next = 0x00000008;
  a.timestamp = 0xFFFFFFFE;
  a.numbers = {9, 0x01000000};
  CmdOnlySegment c;
  c.conv = 7;
  c.cmd = kCommandTerminate;
  c.sending_next = 1;
  c.receiving_next = 2;
  c.peer_rto = 375;
  struct Case {
    Segment s;
    std::string hex;
  } cases[] = {
      {d, "1234 01 01 01020304 0A0B0C0D 11223344 0002 6869"},
      {a, "BEEF 00 00 00000310 00000008 FFFFFFFE 02 00000009 01000000"},
      {c, "0007 02 00 00000001 00000002 00000177"},
  };
  for (const auto& k : cases) {
    auto out = Serialize(k.s);
    EXPECT_EQ(out, Hex(k.hex)) << k.hex;
    EXPECT_EQ(out.size(), ByteSize(k.s));
    auto back = ReadSegment(out);
    ASSERT_TRUE(back) << k.hex;
    EXPECT_TRUE(back->rest.empty());
    EXPECT_EQ(Serialize(back->segment), out);
  }
}

TEST(MkcpHeader, EachDisguiseWritesItsBytesAndEvolves) {
  struct Case {
    std::string name;
    std::vector<std::string> first_three;
  } cases[] = {
      {"utp", {"ABCD 01 00", "ABCD 01 00", "ABCD 01 00"}},
      {"srtp", {"B5E8 ABCE", "B5E8 ABCF", "B5E8 ABD0"}},
      {"dtls",
       {"17 FE FD ABCD 00 00 00000000 0011", "17 FE FD ABCD 00 00 00000001 0022",
        "17 FE FD ABCD 00 00 00000002 0033"}},
      {"wechat-video",
       {"A1 08 0000ABCE 00 10 11 18 30 22 30", "A1 08 0000ABCF 00 10 11 18 30 22 30",
        "A1 08 0000ABD0 00 10 11 18 30 22 30"}},
      {"wechat",
       {"A1 08 0000ABCE 00 10 11 18 30 22 30", "A1 08 0000ABCF 00 10 11 18 30 22 30",
        "A1 08 0000ABD0 00 10 11 18 30 22 30"}},
      {"wireguard", {"04 00 00 00", "04 00 00 00", "04 00 00 00"}},
      {"none", {"", "", ""}},
      {"noop", {"", "", ""}},
      {"", {"", "", ""}},
      {"quic", {"", "", ""}},
      {"DTLS",
       {"17 FE FD ABCD 00 00 00000000 0011", "17 FE FD ABCD 00 00 00000001 0022",
        "17 FE FD ABCD 00 00 00000002 0033"}},
      {"WireGuard", {"04 00 00 00", "04 00 00 00", "04 00 00 00"}},
  };
  for (const auto& c : cases) {
    auto h = NewPacketHeader(c.name, 0xABCD);
    for (const auto& want : c.first_three) {
      std::vector<uint8_t> out(h->Size());
      h->Serialize(out.data());
      EXPECT_EQ(out, Hex(want)) << c.name;
    }
  }
}

TEST(MkcpHeader, DtlsLengthCycles) {
  auto h = NewPacketHeader("dtls", 0);
  std::vector<uint16_t> lengths;
  for (int i = 0; i < 12; ++i) {
    uint8_t out[13];
    h->Serialize(out);
    lengths.push_back(static_cast<uint16_t>(out[11] << 8 | out[12]));
  }
  EXPECT_EQ(lengths, (std::vector<uint16_t>{17, 34, 51, 68, 85, 52, 69, 86, 53, 70, 87, 54}));
}

TEST(MkcpDatagram, SeedKeysAesGcmWithSha256OfTheSeed) {
  auto sec = NewSecurity("abc");
  ASSERT_TRUE(sec);
  PacketWriter w(*sec, NewPacketHeader("srtp", 0x0001));
  CmdOnlySegment ping;
  ping.conv = 5;
  auto dg = w.Build(ping);
  ASSERT_TRUE(dg);
  ASSERT_EQ(dg->size(), 4u + 12 + 16 + 16);  // header, nonce, segment, tag
  EXPECT_EQ(std::vector<uint8_t>(dg->begin(), dg->begin() + 4), Hex("B5E8 0002"));
  // SHA-256("abc") starts ba7816bf 8f01cfea 414140de 5dae2223.
  auto aead = crypto::NewAesGcm(Hex("ba7816bf8f01cfea414140de5dae2223"));
  ASSERT_TRUE(aead);
  std::vector<uint8_t> plain(16);
  ASSERT_TRUE((*aead)->Open(plain, ConstBytes(*dg).subspan(4, 12), ConstBytes(*dg).subspan(16), {}));
  EXPECT_EQ(plain, Serialize(ping));
  EXPECT_EQ(w.Overhead(), 4u + 16);  // the nonce is not counted
}

TEST(MkcpDatagram, ChecksumDatagramIsHeaderThenSealedSegment) {
  PacketWriter w(NewSimpleAuthenticator(), NewPacketHeader("wireguard", 0));
  CmdOnlySegment ping;
  ping.conv = 5;
  auto dg = w.Build(ping);
  ASSERT_TRUE(dg);
  std::vector<uint8_t> want = Hex("04 00 00 00");
  NewSimpleAuthenticator()->Seal(want, {}, Serialize(ping));
  EXPECT_EQ(*dg, want);
  EXPECT_EQ(w.Overhead(), 4u + 6);
}

TEST(MkcpDatagram, ReaderKeepsSegmentsBeforeBadBytes) {
  AckSegment ack;  // k = 0: 17 bytes
  ack.conv = 1;
  CmdOnlySegment ping;
  ping.conv = 1;
  DataSegment data;
  data.conv = 1;
  data.payload = Bytes("xyz");
  auto with = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto overclaim = Serialize(data);
  overclaim[16] = 1;  // claims 259 bytes, more than the datagram holds
  struct Case {
    const char* what;
    std::vector<uint8_t> plain;
    size_t segments;
  } cases[] = {
      {"ack, ping, three stray bytes", with({Serialize(ack), Serialize(ping), {1, 2, 3}}), 2},
      {"ping, data claiming too much", with({Serialize(ping), overclaim}), 1},
      {"data claiming too much, ping", with({overclaim, Serialize(ping)}), 0},
      {"command 4 parses as a command-only segment", with({Hex("0001 04 00 00000000 00000000 00000000")}), 1},
      {"truncated ack list", with({Hex("0001 00 00 00000000 00000000 00000000 02 00000001")}), 0},
      {"short command-only", with({Hex("0001 03 00 00000000 00000000 000000")}), 0},
  };
  for (const auto& header : {"none", "srtp", "dtls"}) {
    for (const auto& seed : {"", "s33d"}) {
      auto sec = NewSecurity(seed);
      ASSERT_TRUE(sec);
      auto h = NewPacketHeader(header, 3);
      PacketReader r(*sec, h->Size());
      for (const auto& c : cases) {
        std::vector<uint8_t> dg(h->Size() + (*sec)->NonceSize(), 0x42);
        std::vector<uint8_t> nonce(dg.end() - static_cast<std::ptrdiff_t>((*sec)->NonceSize()), dg.end());
        (*sec)->Seal(dg, nonce, c.plain);
        EXPECT_EQ(r.Read(dg).size(), c.segments) << c.what << " / " << header << " / " << seed;
      }
    }
  }
}

TEST(MkcpDatagram, HostileDatagramsGiveNoSegments) {
  CmdOnlySegment ping;
  ping.conv = 9;
  for (const auto& header : {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"}) {
    for (const auto& seed : {"", "s33d"}) {
      auto sec = NewSecurity(seed);
      ASSERT_TRUE(sec);
      PacketWriter w(*sec, NewPacketHeader(header, 1));
      PacketReader r(*sec, NewPacketHeader(header, 2)->Size());
      auto good = w.Build(ping);
      ASSERT_TRUE(good);
      ASSERT_EQ(r.Read(*good).size(), 1u) << header << seed;
      const size_t hs = NewPacketHeader(header, 0)->Size();
      const size_t floor = hs + (seed[0] ? 28 : 6);
      std::vector<std::vector<uint8_t>> bad = {std::vector<uint8_t>(hs, 0), std::vector<uint8_t>(floor, 0)};
      for (size_t cut = 0; cut < good->size(); cut += 5)
        bad.emplace_back(good->begin(), good->begin() + static_cast<std::ptrdiff_t>(cut));
      for (size_t i = hs; i < good->size(); i += 3) {
        auto flipped = *good;
        flipped[i] ^= 0x20;
        bad.push_back(flipped);
      }
      // Sealed under another seed.
      auto other = NewSecurity(seed[0] ? "other" : "x");
      PacketWriter ow(*other, NewPacketHeader(header, 1));
      bad.push_back(*ow.Build(ping));
      for (const auto& b : bad)
        EXPECT_TRUE(r.Read(b).empty()) << header << " / " << seed << " / " << b.size();
    }
  }
}

}  // namespace
}  // namespace zarvo::mkcp
