// Transport parameters (RFC 9000 section 18, max_datagram_frame_size of
// RFC 9221, version_information of RFC 9368): codec and validation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/quic/errors.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

namespace tp_id {
constexpr uint64_t kOriginalDestinationConnectionID = 0x00;
constexpr uint64_t kMaxIdleTimeout = 0x01;
constexpr uint64_t kStatelessResetToken = 0x02;
constexpr uint64_t kMaxUdpPayloadSize = 0x03;
constexpr uint64_t kInitialMaxData = 0x04;
constexpr uint64_t kInitialMaxStreamDataBidiLocal = 0x05;
constexpr uint64_t kInitialMaxStreamDataBidiRemote = 0x06;
constexpr uint64_t kInitialMaxStreamDataUni = 0x07;
constexpr uint64_t kInitialMaxStreamsBidi = 0x08;
constexpr uint64_t kInitialMaxStreamsUni = 0x09;
constexpr uint64_t kAckDelayExponent = 0x0a;
constexpr uint64_t kMaxAckDelay = 0x0b;
constexpr uint64_t kDisableActiveMigration = 0x0c;
constexpr uint64_t kPreferredAddress = 0x0d;
constexpr uint64_t kActiveConnectionIDLimit = 0x0e;
constexpr uint64_t kInitialSourceConnectionID = 0x0f;
constexpr uint64_t kRetrySourceConnectionID = 0x10;
constexpr uint64_t kVersionInformation = 0x11;
// The same parameter under the codepoint of the drafts before RFC 9368,
// which peers of that time (ngtcp2 0.12) still send; read when 0x11 is
// absent, never sent.
constexpr uint64_t kVersionInformationDraft = 0xff73db;
constexpr uint64_t kMaxDatagramFrameSize = 0x20;
}  // namespace tp_id

using ResetToken = std::array<uint8_t, 16>;

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  ConnectionID cid;
  ResetToken reset_token{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

struct VersionInformation {
  uint32_t chosen = 0;
  std::vector<uint32_t> available;
  friend bool operator==(const VersionInformation&, const VersionInformation&) = default;
};

// Absent parameters hold their default values.
struct TransportParameters {
  std::optional<ConnectionID> original_destination_connection_id;  // server only
  uint64_t max_idle_timeout = 0;                                   // milliseconds, 0: none
  std::optional<ResetToken> stateless_reset_token;                 // server only
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay = 25;  // milliseconds
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;  // server only
  uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionID> initial_source_connection_id;
  std::optional<ConnectionID> retry_source_connection_id;  // server only
  std::optional<uint64_t> max_datagram_frame_size;         // absent: no DATAGRAM frames
  std::optional<VersionInformation> version_information;

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

// Encodes the parameters that differ from their defaults (and every
// optional one present).
std::vector<uint8_t> EncodeTransportParameters(const TransportParameters& p);

// Decodes and validates the peer's parameters (from_server: sent by the
// server). Any fault is TRANSPORT_PARAMETER_ERROR: a truncated or
// overlong value, a repeated parameter, a server-only parameter from a
// client, values out of range, a zero version. Unknown parameters are
// ignored.
expected<TransportParameters, TransportError> DecodeTransportParameters(ConstBytes b, bool from_server);

// The connection ID checks of RFC 9000 section 7.3, done by a client once
// the server's parameters are in: the server's Initial source ID, our
// first destination ID, and the Retry's source ID when there was one.
expected<void, TransportError> CheckServerConnectionIDs(const TransportParameters& server,
                                                        const ConnectionID& server_scid,
                                                        const ConnectionID& original_dcid,
                                                        const std::optional<ConnectionID>& retry_scid);
// The server's check of the client's initial_source_connection_id.
expected<void, TransportError> CheckClientConnectionIDs(const TransportParameters& client,
                                                        const ConnectionID& client_scid);

}  // namespace zarvo::quic
