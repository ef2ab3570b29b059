// Version negotiation (RFC 9000 section 6, RFC 9368): when a server answers
// with Version Negotiation, how a client reacts to one, the compatible
// v1 -> v2 switch, and the downgrade checks on version_information.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/quic/errors.h"
#include "lib/quic/packet.h"
#include "lib/quic/transport_params.h"

namespace zarvo::quic {

// A server answers a datagram with Version Negotiation only when it is a
// long header of a version it does not speak, at least 1200 bytes long (a
// client's Initial datagram), and never a Version Negotiation itself.
bool ShouldSendVersionNegotiation(ConstBytes datagram, std::span<const uint32_t> supported);

enum class VnAction : uint8_t {
  Ignore,  // not for us, or too late: drop it
  Retry,   // start over with `version`
  Fail,    // no version in common: "version negotiation failed"
};

struct VnOutcome {
  VnAction action = VnAction::Ignore;
  uint32_t version = 0;
};

// A client got a Version Negotiation packet. It acts only before any other
// packet from the server was processed, only on one that echoes its IDs
// (destination = our source, source = our destination) and only if the
// list leaves out the version we tried (else it is forged or stale). The
// new version is the first of ours, in our order, on the server's list.
VnOutcome OnVersionNegotiation(const Header& vn, const ConnectionID& our_scid, const ConnectionID& our_dcid,
                               uint32_t attempted_version, std::span<const uint32_t> our_versions,
                               bool other_packet_seen);

// The server's compatible negotiation: the version to switch the
// connection to, given the client's first packet's version, the client's
// version_information (if sent) and the server's versions in preference
// order. Versions 1 and 2 are compatible with each other; without the
// client's list the packet's version stays.
uint32_t ServerChooseVersion(uint32_t packet_version, const std::optional<VersionInformation>& client,
                             std::span<const uint32_t> server_preferred);

// The server's check of the client's version_information: its chosen
// version is the one of the client's first packet.
expected<void, TransportError> CheckClientVersionInformation(const std::optional<VersionInformation>& client,
                                                             uint32_t packet_version);

// The client's downgrade check once the server's parameters are in:
// the server chose the version in use; and after a Version Negotiation,
// the server must list its versions, and none of ours that we prefer over
// the one in use may be on its list (else an attacker forged the VN).
expected<void, TransportError> CheckServerVersionInformation(const std::optional<VersionInformation>& server,
                                                             uint32_t negotiated,
                                                             std::span<const uint32_t> our_versions,
                                                             bool reacted_to_vn);

}  // namespace zarvo::quic
