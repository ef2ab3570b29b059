#include <gtest/gtest.h>

#include "lib/quic/frames.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;
using testutil::Hex;
using testutil::ToHex;

std::string Encode(const Frame& f) {
  std::vector<uint8_t> out;
  AppendFrame(out, f);
  return ToHex(out);
}

TEST(QuicFrames, EveryFrameRoundTrips) {
  auto data = Hex("68656c6c6f");
  NewConnectionIDFrame ncid{7, 3, Cid("0102030405060708"), {}};
  ncid.reset_token.fill(0xab);
  PathChallengeFrame pc;
  pc.data = {1, 2, 3, 4, 5, 6, 7, 8};
  PathResponseFrame pr;
  pr.data = pc.data;
  AckFrame ack{.ack_delay = 3, .ranges = {{100, 120}, {50, 60}, {0, 0}}};
  AckFrame ack_ecn = ack;
  ack_ecn.ecn = true;
  ack_ecn.ect0 = 5, ack_ecn.ce = 1;
  std::vector<Frame> frames = {
      PaddingFrame{3},
      PingFrame{},
      ack,
      ack_ecn,
      ResetStreamFrame{4, 0x10, 1000},
      StopSendingFrame{8, 0x11},
      CryptoFrame{70000, data},
      NewTokenFrame{data},
      StreamFrame{0, 0, data, false},
      StreamFrame{5, 1u << 20, data, true},
      StreamFrame{9, 7, {}, true},
      MaxDataFrame{1u << 30},
      MaxStreamDataFrame{2, 300},
      MaxStreamsFrame{true, 100},
      MaxStreamsFrame{false, kMaxStreams},
      DataBlockedFrame{9},
      StreamDataBlockedFrame{4, 10},
      StreamsBlockedFrame{false, 3},
      ncid,
      RetireConnectionIDFrame{2},
      pc,
      pr,
      ConnectionCloseFrame{false, 0x0a, 0x08, data},
      ConnectionCloseFrame{true, 0x100, 0, {}},
      HandshakeDoneFrame{},
      DatagramFrame{data, true},
  };
  for (const auto& f : frames) {
    auto enc = Hex(Encode(f));
    Reader r(enc);
    auto got = DecodeFrame(r, PacketType::OneRTT, true);
    ASSERT_TRUE(got.has_value()) << Encode(f) << ": " << got.error().String();
    EXPECT_TRUE(r.Empty()) << Encode(f);
    EXPECT_EQ(got->index(), f.index());
    EXPECT_EQ(Encode(*got), Encode(f));
  }
}

TEST(QuicFrames, WireForms) {
  // Ranges [8,10] and [4,5]: gap 1 between them.
  EXPECT_EQ(Encode(AckFrame{.ack_delay = 0, .ranges = {{8, 10}, {4, 5}}}), "020a0001020101");
  // STREAM with offset, length and FIN; without length and offset.
  EXPECT_EQ(Encode(StreamFrame{4, 1, Hex("aa"), true}), "0f040101aa");
  EXPECT_EQ(Encode(StreamFrame{.stream_id = 4, .data = Hex("aabb"), .with_length = false}), "0804aabb");
  // A DATAGRAM without length runs to the end of the packet.
  auto b = Hex("30aabbcc");
  Reader r(b);
  auto d = DecodeFrame(r, PacketType::OneRTT, false);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(ToHex(std::get<DatagramFrame>(*d).data), "aabbcc");
  // PADDING runs collapse into one frame.
  auto pad = Hex("00000000");
  Reader pr(pad);
  auto p = DecodeFrame(pr, PacketType::Initial, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::get<PaddingFrame>(*p).length, 4u);
  EXPECT_TRUE(pr.Empty());
}

TEST(QuicFrames, PacketTypePermissionsAndSenders) {
  using P = PacketType;
  struct Case {
    const char* hex;
    P packet;
    bool from_server;
    bool ok;
  } cases[] = {
      {"01", P::Initial, false, true},           // PING anywhere
      {"0200000000", P::Handshake, true, true},  // ACK in Handshake
      {"0200000000", P::ZeroRTT, false, false},  // but never in 0-RTT
      {"060000", P::Initial, true, true},        // CRYPTO in Initial
      {"060000", P::ZeroRTT, false, false},
      {"080000", P::ZeroRTT, false, true},  // STREAM in 0-RTT
      {"080000", P::Initial, false, false},
      {"080000", P::Handshake, true, false},
      {"1c000000", P::Initial, true, true},  // transport CONNECTION_CLOSE in Initial
      {"1d0000", P::Initial, true, false},   // application close only in 0-RTT/1-RTT
      {"1d0000", P::Handshake, true, false},
      {"1d0000", P::OneRTT, true, true},
      {"1e", P::OneRTT, true, true},    // HANDSHAKE_DONE from the server
      {"1e", P::OneRTT, false, false},  // and never from a client
      {"1e", P::Handshake, true, false},
      {"0701aa", P::OneRTT, true, true},  // NEW_TOKEN from the server
      {"0701aa", P::OneRTT, false, false},
      {"1b0102030405060708", P::ZeroRTT, false, false},  // PATH_RESPONSE not in 0-RTT
      {"1a0102030405060708", P::ZeroRTT, false, true},
      {"3000", P::ZeroRTT, false, true},  // DATAGRAM in 0-RTT and 1-RTT
      {"3000", P::Handshake, false, false},
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    Reader r(b);
    auto got = DecodeFrame(r, c.packet, c.from_server);
    EXPECT_EQ(got.has_value(), c.ok) << c.hex << " in " << static_cast<int>(c.packet);
    if (!c.ok && !got.has_value()) {
      EXPECT_EQ(got.error().code, static_cast<uint64_t>(TransportErrorCode::ProtocolViolation)) << c.hex;
      EXPECT_EQ(got.error().frame_type, b[0]) << c.hex;
    }
  }
}

TEST(QuicFrames, MalformedFramesGetTheirCodes) {
  constexpr auto kEnc = TransportErrorCode::FrameEncodingError;
  constexpr auto kViol = TransportErrorCode::ProtocolViolation;
  struct Case {
    const char* hex;
    TransportErrorCode code;
  } cases[] = {
      {"21", kEnc},                                                  // unknown type
      {"4040", kEnc},                                                // unknown type, two bytes
      {"4001", kViol},                                               // PING in a longer encoding than needed
      {"02", kEnc},                                                  // ACK cut short
      {"020500000a", kEnc},                                          // first range below zero
      {"020a000100000a", kEnc},                                      // second range below zero
      {"020a000100", kEnc},                                          // a range announced, not there
      {"030a000000", kEnc},                                          // ECN counts missing
      {"0600", kEnc},                                                // CRYPTO without length
      {"060005aabb", kEnc},                                          // CRYPTO data past the payload
      {"06ffffffffffffffff01aa", kEnc},                              // CRYPTO past 2^62
      {"0700", kEnc},                                                // empty NEW_TOKEN
      {"0e00ffffffffffffffff01aa", kEnc},                            // STREAM past 2^62
      {"0a000a", kEnc},                                              // STREAM data past the payload
      {"12d000000000000001", kEnc},                                  // MAX_STREAMS over 2^60
      {"17d000000000000001", kEnc},                                  // STREAMS_BLOCKED over 2^60
      {"18010000", kEnc},                                            // NEW_CONNECTION_ID with an empty ID
      {"180100150102030405060708090a0b0c0d0e0f101112131415", kEnc},  // 21-byte ID
      {"18010201aa00000000000000000000000000000000", kEnc},          // retire prior to > sequence
      {"18010001aa0000", kEnc},                                      // reset token cut
      {"1a01020304", kEnc},                                          // PATH_CHALLENGE cut
      {"1c0a0005aabb", kEnc},                                        // reason past the payload
      {"3105aa", kEnc},                                              // DATAGRAM past the payload
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    Reader r(b);
    auto got = DecodeFrame(r, PacketType::OneRTT, true);
    ASSERT_FALSE(got.has_value()) << c.hex;
    EXPECT_EQ(got.error().code, static_cast<uint64_t>(c.code)) << c.hex << ": " << got.error().String();
  }
}

TEST(QuicFrames, AckRangesAreBounded) {
  // 1000 ranges of one packet each, 2 apart: the frame is read whole but
  // only the newest kMaxAckRanges are kept.
  std::vector<uint8_t> b;
  Writer w(b);
  w.Varint(frame_type::kAck);
  w.Varint(5000);
  w.Varint(0);
  w.Varint(999);
  w.Varint(0);
  for (int i = 0; i < 999; ++i) {
    w.Varint(0);
    w.Varint(0);
  }
  b.push_back(0x01);  // a PING after it
  Reader r(b);
  auto got = DecodeFrame(r, PacketType::OneRTT, false);
  ASSERT_TRUE(got.has_value());
  const auto& ack = std::get<AckFrame>(*got);
  ASSERT_EQ(ack.ranges.size(), kMaxAckRanges);
  EXPECT_EQ(ack.Largest(), 5000u);
  EXPECT_EQ(ack.ranges.back().largest, 5000u - 2 * (kMaxAckRanges - 1));
  EXPECT_EQ(r.Left(), 1u);
}

TEST(QuicErrors, TransportErrorText) {
  EXPECT_EQ((TransportError{0x131, 0, true, "tls: access denied"}).String(),
            "CRYPTO_ERROR 0x131 (remote): tls: access denied");
  EXPECT_EQ(MakeError(TransportErrorCode::ProtocolViolation, "").String(), "PROTOCOL_VIOLATION 0xa (local)");
  EXPECT_EQ((TransportError{0x0, 0, false, ""}).String(), "NO_ERROR 0x0 (local)");
  EXPECT_EQ(TransportErrorName(0x11), "VERSION_NEGOTIATION_ERROR");
  EXPECT_EQ(TransportErrorName(0x1ff), "CRYPTO_ERROR");
  EXPECT_EQ(TransportErrorName(0x200), "UNKNOWN_ERROR");
}

}  // namespace
}  // namespace zarvo::quic
