// Mux.Cool: many sessions in one stream, each frame a 2-byte metadata
// length, the metadata (session id, status, option; the network and
// target of a new session, and of each datagram of a UDP session; XUDP's
// 8-byte global id on a new UDP session) and, with the data option, a
// 2-byte length and the data. The XUDP client form (one UDP session, id 0,
// every datagram with its own address) and the server side that hands each
// session to a flow handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/flow_handler.h"

namespace zarvo::mux {

using async::Task;

// The destination a stream request names to carry Mux.Cool.
inline constexpr std::string_view kMuxDestination = "v1.mux.cool";

inline constexpr uint8_t kStatusNew = 1;
inline constexpr uint8_t kStatusKeep = 2;
inline constexpr uint8_t kStatusEnd = 3;
inline constexpr uint8_t kStatusKeepAlive = 4;
inline constexpr uint8_t kOptionData = 0x01;
inline constexpr uint8_t kOptionError = 0x02;
inline constexpr uint8_t kNetworkTCP = 1;
inline constexpr uint8_t kNetworkUDP = 2;
// Longer metadata is refused.
inline constexpr size_t kMaxMetaSize = 512;
// Bytes one session's inbox holds on the server side; past them the
// stream's reader waits until the session reads (the back-pressure of a
// protocol without flow control; one slow session holds the others).
inline constexpr size_t kSessionInbox = 512 * 1024;

struct Frame {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  uint8_t network = 0;
  std::optional<netip::Destination> target;
  std::optional<uint64_t> global_id;
  std::vector<uint8_t> data;
};

// Appends the frame (metadata, then the data when the option says so).
Result<void> AppendFrame(std::vector<uint8_t>& out, const Frame& f);
// Decodes metadata (without its length prefix) into f.
Result<void> DecodeMeta(std::span<const uint8_t> meta, Frame& f);
// Reads one whole frame.
Task<Result<Frame>> ReadFrame(net::ConnPtr c);

// XUDP over a multiplexed stream: datagrams of one flow, each with its
// destination; reads report the source the server names (dst when none).
net::PacketConnPtr NewXUDPConn(net::ConnPtr stream, netip::Destination dst, uint64_t global_id);

// Serves one Mux.Cool stream: every new session becomes a stream (TCP) or a
// packet connection (UDP) handed to handler with md's source and the
// session's target. A session's data waits in its inbox (kSessionInbox
// bytes) for the session to read it. Returns when the stream ends; closes
// it.
Task<Result<void>> ServeSession(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md,
                                net::FlowHandler* handler);

// "mux: invalid frame"
const Error& ErrBadFrame();

}  // namespace zarvo::mux
