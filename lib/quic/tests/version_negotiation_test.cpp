/*
 * Checks how endpoints agree on a QUIC version: when a server answers with a Version Negotiation
 * packet, how a client reacts to one, and how version_information is used to switch versions and
 * to detect a downgrade. The functions get their state as arguments, so the tests are tables of
 * inputs and expected results. The client cases build a real packet and parse it before the
 * decision is made.
 */
#include <gtest/gtest.h>

#include "lib/quic/tests/testutil.h"
#include "lib/quic/version_negotiation.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;
using testutil::Hex;

// Writes a long header: first byte, version in big-endian order, and two zero connection ID
// lengths. The rest is zero padding. A size below 7 would cut the header off.
std::vector<uint8_t> LongDatagram(uint32_t version, size_t size) {
  std::vector<uint8_t> d = {0xc0,
                            static_cast<uint8_t>(version >> 24),
                            static_cast<uint8_t>(version >> 16),
                            static_cast<uint8_t>(version >> 8),
                            static_cast<uint8_t>(version),
                            0,
                            0};
  d.resize(size);
  return d;
}

TEST(QuicVersionNegotiation, WhenTheServerAnswers) {
  // Version 0 is not in this list either, so it needs a refusal of its own. The same goes for the
  // short header: its bytes would read as version 0x40404040, so the header form has to be tested
  // first.
  const uint32_t ours[] = {kVersion1, kVersion2};
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    bool answer;
  } cases[] = {
      {"unknown version, full size", LongDatagram(0x1a2a3a4a, 1200), true},
      {"unknown version, too small", LongDatagram(0x1a2a3a4a, 1199), false},
      {"a version we speak", LongDatagram(kVersion2, 1200), false},
      {"a Version Negotiation", LongDatagram(0, 1200), false},
      {"a short header", std::vector<uint8_t>(1200, 0x40), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldSendVersionNegotiation(c.datagram, ours), c.answer) << c.what;
}

TEST(QuicVersionNegotiation, ClientReaction) {
  auto scid = Cid("aabbccdd"), dcid = Cid("0102030405060708");
  const uint32_t prefs[] = {kVersion2, kVersion1};
  // Takes the packet's destination ID first but passes the source first. Confusing the two would
  // make the matching cases look like the one with other IDs.
  auto vn_of = [&](std::vector<uint32_t> versions, ConnectionID d, ConnectionID s) {
    auto pkt = BuildVersionNegotiation(s.Bytes(), d.Bytes(), versions, 0);
    return pkt;
  };
  // The client is using kVersion2 in all rows. A server that speaks it had no reason to answer, so
  // a list containing it is ignored even when kVersion1 is offered too. The version is 0 unless
  // the action is Retry.
  struct Case {
    const char* what;
    std::vector<uint32_t> offered;
    ConnectionID vn_dcid, vn_scid;
    bool other_seen;
    VnAction action;
    uint32_t version;
  } cases[] = {
      {"falls back to a common version",
       {kVersion1, 0x0a0a0a0a},
       scid,
       dcid,
       false,
       VnAction::Retry,
       kVersion1},
      {"our version listed among others", {kVersion1, kVersion2}, scid, dcid, false, VnAction::Ignore, 0},
      {"lists our version: forged", {kVersion2}, scid, dcid, false, VnAction::Ignore, 0},
      {"after another packet", {kVersion1}, scid, dcid, true, VnAction::Ignore, 0},
      {"other IDs", {kVersion1}, Cid("aabbccde"), dcid, false, VnAction::Ignore, 0},
      {"nothing in common", {0x1a2a3a4a}, scid, dcid, false, VnAction::Fail, 0},
  };
  for (const auto& c : cases) {
    // The VN's destination is our source ID and its source our destination.
    auto pkt = vn_of(c.offered, c.vn_dcid, c.vn_scid);
    auto h = ParseHeader(pkt, 8);
    ASSERT_TRUE(h.has_value()) << c.what;
    auto out = OnVersionNegotiation(*h, scid, dcid, kVersion2, prefs, c.other_seen);
    EXPECT_EQ(out.action, c.action) << c.what;
    EXPECT_EQ(out.version, c.version) << c.what;
  }
}

TEST(QuicVersionNegotiation, CompatibleSwitchAndDowngradeChecks) {
  // The server's order decides: both lists v1 first, yet v2 is chosen. The other calls stay on v1,
  // because v2 is missing from the client's list, the client sent no list, or the server doesn't
  // offer it.
  const uint32_t v2_first[] = {kVersion2, kVersion1};
  const uint32_t v1_only[] = {kVersion1};
  VersionInformation both{kVersion1, {kVersion1, kVersion2}};
  VersionInformation v1_listed{kVersion1, {kVersion1}};
  EXPECT_EQ(ServerChooseVersion(kVersion1, both, v2_first), kVersion2);  // both prefer v2
  EXPECT_EQ(ServerChooseVersion(kVersion1, v1_listed, v2_first), kVersion1);
  EXPECT_EQ(ServerChooseVersion(kVersion1, std::nullopt, v2_first), kVersion1);
  EXPECT_EQ(ServerChooseVersion(kVersion1, both, v1_only), kVersion1);

  EXPECT_TRUE(CheckClientVersionInformation(both, kVersion1).has_value());
  EXPECT_TRUE(CheckClientVersionInformation(std::nullopt, kVersion1).has_value());
  // The client's chosen version must equal the one in use; a client that sent no information
  // passes.
  EXPECT_FALSE(CheckClientVersionInformation(both, kVersion2).has_value());

  // reacted means the client acted on a Version Negotiation packet. It then repeats its choice
  // from the server's authenticated list: with v1 and v2 listed it would have taken v2, so ending
  // on v1 shows the packet was false. With v1 alone the outcome is the same and passes.
  struct Case {
    const char* what;
    std::optional<VersionInformation> server;
    uint32_t negotiated;
    bool reacted;
    bool ok;
  } cases[] = {
      {"plain v1, no list", std::nullopt, kVersion1, false, true},
      {"after a VN the list is required", std::nullopt, kVersion1, true, false},
      {"chosen matches", VersionInformation{kVersion2, {kVersion2, kVersion1}}, kVersion2, false, true},
      {"chosen differs", VersionInformation{kVersion1, {kVersion1}}, kVersion2, false, false},
      {"VN removed v2 though the server has it", VersionInformation{kVersion1, {kVersion1, kVersion2}},
       kVersion1, true, false},
      {"VN honest", VersionInformation{kVersion1, {kVersion1}}, kVersion1, true, true},
  };
  for (const auto& c : cases) {
    auto r = CheckServerVersionInformation(c.server, c.negotiated, v2_first, c.reacted);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code, static_cast<uint64_t>(TransportErrorCode::VersionNegotiationError)) << c.what;
    }
  }
}

}  // namespace
}  // namespace zarvo::quic
