/*
 * Checks the transport parameter codec and the connection ID checks that follow decoding.
 * Parameters are encoded and decoded back, or decoded from hand-written hex, and a flag tells the
 * decoder whether the sender was a server, because some parameters are refused from a client.
 * Decoding yields either a value or an error with a code, so the tests look at has_value() before
 * they use the result. The ID checks then compare decoded parameters with the IDs the connection
 * really used.
 */
#include <gtest/gtest.h>

#include "lib/quic/packet.h"
#include "lib/quic/tests/testutil.h"
#include "lib/quic/transport_params.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;
using testutil::Hex;
using testutil::ToHex;

// Sets server-only parameters too, so the result decodes only with the server flag. The stream
// limits differ from one another, so a mix-up between two of them would break the round trip.
TransportParameters FullServerParams() {
  TransportParameters p;
  p.original_destination_connection_id = Cid("8394c8f03e515708");
  p.max_idle_timeout = 30000;
  p.stateless_reset_token = ResetToken{};
  p.stateless_reset_token->fill(0x5a);
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 18;
  p.initial_max_stream_data_bidi_remote = 1 << 17;
  p.initial_max_stream_data_uni = 1 << 16;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 3;
  // 20 here and 16383 on the next line are the largest values accepted; the validation cases
  // refuse 21 and 16384.
  p.ack_delay_exponent = 20;
  p.max_ack_delay = (1 << 14) - 1;
  p.disable_active_migration = true;
  PreferredAddress a;
  a.ipv4 = {127, 0, 0, 1};
  a.ipv4_port = 4433;
  a.ipv6[15] = 1;
  a.ipv6_port = 4434;
  a.cid = Cid("0a0b0c0d");
  a.reset_token.fill(7);
  p.preferred_address = a;
  p.active_connection_id_limit = 8;
  p.initial_source_connection_id = Cid("f067a5502a4262b5");
  p.retry_source_connection_id = Cid("aabbccdd");
  p.max_datagram_frame_size = 65535;
  p.version_information = VersionInformation{kVersion2, {kVersion2, kVersion1}};
  return p;
}

TEST(QuicTransportParams, RoundTripAndDefaults) {
  auto p = FullServerParams();
  auto enc = EncodeTransportParameters(p);
  auto got = DecodeTransportParameters(enc, true);
  ASSERT_TRUE(got.has_value()) << got.error().String();
  EXPECT_EQ(*got, p);

  // Defaults are left out and come back as defaults.
  EXPECT_TRUE(EncodeTransportParameters(TransportParameters{}).empty());
  // Empty input is valid, and absent parameters take their defaults. An optional one such as
  // max_datagram_frame_size stays without a value.
  auto empty = DecodeTransportParameters({}, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->max_udp_payload_size, 65527u);
  EXPECT_EQ(empty->ack_delay_exponent, 3u);
  EXPECT_EQ(empty->max_ack_delay, 25u);
  EXPECT_EQ(empty->active_connection_id_limit, 2u);
  EXPECT_FALSE(empty->max_datagram_frame_size.has_value());

  // Unknown and reserved (31 * N + 27) parameters are skipped.
  auto with_unknown =
      Hex("1b0100"
          "4041020a0b"
          "0402"
          "4400");
  auto u = DecodeTransportParameters(with_unknown, false);
  ASSERT_TRUE(u.has_value());
  // Id 0x1b is 27, reserved with N = 0, and 0x4041 is a two-byte varint for the unknown id 65.
  // Both are stepped over by their length, and then id 4 with the value 4400 decodes to 1024.
  EXPECT_EQ(u->initial_max_data, 1024u);
}

TEST(QuicTransportParams, ValidationRules) {
  // An entry is an id, a length and a value. In 040140 the length is 1, but the value byte 40
  // announces a two-byte varint; in 0402050a the varint takes one byte and leaves one over.
  // 0302444f carries 1103, below 1200, and 0b0480004000 carries 16384.
  struct Case {
    const char* what;
    const char* hex;
    bool from_server;
  } cases[] = {
      {"truncated id", "40", true},
      {"length past the end", "0405aa", true},
      {"varint cut by the length", "040140", true},
      {"value longer than the varint", "0402050a", true},
      {"repeated", "0401050401", true},
      {"max_udp_payload_size below 1200", "0302444f", true},
      {"ack_delay_exponent over 20", "0a0115", true},
      {"max_ack_delay 2^14", "0b0480004000", true},
      {"active_connection_id_limit 1", "0e0101", true},
      {"streams over 2^60", "0808d000000000000001", true},
      {"reset token of 15 bytes", "020f000000000000000000000000000000", true},
      {"disable_active_migration with a value", "0c0100", true},
      {"connection ID of 21 bytes", "0f15000000000000000000000000000000000000000000", true},
      {"preferred address with an empty ID",
       "0d29"
       "7f000001115c"
       "00000000000000000000000000000001115d"
       "00"
       "0707070707070707070707070707070707",
       true},
      {"version_information not in 4s", "1105000000010000", true},
      {"version_information empty", "1100", true},
      {"chosen version 0", "110400000000", true},
      {"available version 0", "11080000000100000000", true},
      {"original_destination_connection_id from a client", "0000", false},
      {"stateless_reset_token from a client", "021000000000000000000000000000000000", false},
      {"retry_source_connection_id from a client", "1000", false},
      {"preferred_address from a client",
       "0d2a"
       "7f000001115c"
       "00000000000000000000000000000001115d"
       "01aa"
       "07070707070707070707070707070707",
       false},
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    auto got = DecodeTransportParameters(b, c.from_server);
    // Must be an ASSERT: error() on the next line may only be read when there is no value.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().code, static_cast<uint64_t>(TransportErrorCode::TransportParameterError)) << c.what;
  }
  // The same preferred address is fine from a server.
  auto pa = Hex("0d2a7f000001115c00000000000000000000000000000001115d01aa07070707070707070707070707070707");
  ASSERT_TRUE(DecodeTransportParameters(pa, true).has_value());
}

// version_information under the drafts' codepoint (what peers built before
// RFC 9368 send) counts when 0x11 is absent; 0x11 wins in either order, and
// the draft value gets the same checks.
TEST(QuicTransportParams, DraftVersionInformation) {
  // 80ff73db is the four-byte varint of the draft id, and 11 the final one. The rows with both ids
  // give them different chosen versions, so the result shows which one was used. Four bytes, a
  // chosen version without a list, are enough.
  struct Case {
    const char* hex;
    uint32_t chosen;
  } cases[] = {
      {"80ff73db080000000100000001", kVersion1},
      {"80ff73db08000000010000000111046b3343cf", kVersion2},
      {"11046b3343cf80ff73db080000000100000001", kVersion2},
  };
  for (const auto& c : cases) {
    auto got = DecodeTransportParameters(Hex(c.hex), true);
    ASSERT_TRUE(got.has_value()) << c.hex;
    ASSERT_TRUE(got->version_information) << c.hex;
    EXPECT_EQ(got->version_information->chosen, c.chosen) << c.hex;
  }
  // A chosen version of 0 is refused under the draft id as well.
  EXPECT_FALSE(DecodeTransportParameters(Hex("80ff73db0400000000"), true).has_value());
}

TEST(QuicTransportParams, ConnectionIDChecks) {
  auto odcid = Cid("8394c8f03e515708");
  auto scid = Cid("f067a5502a4262b5");
  TransportParameters p;
  p.original_destination_connection_id = odcid;
  p.initial_source_connection_id = scid;
  // The arguments after p are the source ID the server used, the destination ID the client first
  // sent to, and the source ID of a Retry if there was one.
  EXPECT_TRUE(CheckServerConnectionIDs(p, scid, odcid, std::nullopt).has_value());
  // After a Retry the server must name the Retry's source ID.
  EXPECT_FALSE(CheckServerConnectionIDs(p, scid, odcid, Cid("aabb")).has_value());
  p.retry_source_connection_id = Cid("aabb");
  EXPECT_TRUE(CheckServerConnectionIDs(p, scid, odcid, Cid("aabb")).has_value());
  // ...and never without one.
  EXPECT_FALSE(CheckServerConnectionIDs(p, scid, odcid, std::nullopt).has_value());
  // Makes p valid again, so each of the next two calls fails for a single reason: a wrong source
  // ID, then a wrong original destination ID.
  p.retry_source_connection_id.reset();
  EXPECT_FALSE(CheckServerConnectionIDs(p, Cid("f067"), odcid, std::nullopt).has_value());
  EXPECT_FALSE(CheckServerConnectionIDs(p, scid, Cid("8394"), std::nullopt).has_value());
  p.initial_source_connection_id.reset();  // missing counts as a mismatch
  EXPECT_FALSE(CheckServerConnectionIDs(p, scid, odcid, std::nullopt).has_value());

  // A present ID of length zero passes, while parameters without the ID fail, so the check must
  // tell an absent optional from an empty ID.
  TransportParameters c;
  c.initial_source_connection_id = ConnectionID();  // zero-length IDs are IDs too
  EXPECT_TRUE(CheckClientConnectionIDs(c, ConnectionID()).has_value());
  EXPECT_FALSE(CheckClientConnectionIDs(TransportParameters{}, ConnectionID()).has_value());
}

}  // namespace
}  // namespace zarvo::quic
