/*
 * Makes the version decisions of both sides as functions without state: the caller passes in what
 * it has seen and acts on the result. Servers use ShouldSendVersionNegotiation,
 * ServerChooseVersion and CheckClientVersionInformation; clients use the other two. Version lists
 * are searched in the caller's order of preference, so that order decides the outcome.
 */
#include "lib/quic/version_negotiation.h"

#include <algorithm>

namespace zarvo::quic {

namespace {

bool Contains(std::span<const uint32_t> list, uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool Compatible(uint32_t a, uint32_t b) { return IsSupportedVersion(a) && IsSupportedVersion(b); }

unexpected<TransportError> VnError(std::string reason) {
  return unexpected(MakeError(TransportErrorCode::VersionNegotiationError, std::move(reason)));
}

}  // namespace

bool ShouldSendVersionNegotiation(ConstBytes datagram, std::span<const uint32_t> supported) {
  if (datagram.size() < 1200) return false;
  auto h = ParseInvariant(datagram);
  // Version 0 marks a Version Negotiation packet; answering one could make two endpoints reply to
  // each other without end.
  return h && h->version != 0 && !Contains(supported, h->version);
}

VnOutcome OnVersionNegotiation(const Header& vn, const ConnectionID& our_scid, const ConnectionID& our_dcid,
                               uint32_t attempted_version, std::span<const uint32_t> our_versions,
                               bool other_packet_seen) {
  if (other_packet_seen || vn.type != PacketType::VersionNegotiation) return {};
  // The IDs are crosswise because the server swaps those of the packet it answers.
  if (vn.dcid != our_scid || vn.scid != our_dcid) return {};
  auto offered = VersionList(vn);
  if (Contains(offered, attempted_version)) return {};
  for (uint32_t v : our_versions) {
    if (Contains(offered, v)) return {VnAction::Retry, v};
  }
  return {VnAction::Fail, 0};
}

uint32_t ServerChooseVersion(uint32_t packet_version, const std::optional<VersionInformation>& client,
                             std::span<const uint32_t> server_preferred) {
  if (!client) return packet_version;
  for (uint32_t v : server_preferred) {
    // Reaching the packet's version ends the search, so a switch only goes to a version the server
    // likes better. With {v2, v1}, a v1 packet and v2 on the client's list, the result is v2; with
    // {v1, v2} it stays v1.
    if (v == packet_version) return v;
    if (Compatible(packet_version, v) && Contains(client->available, v)) return v;
  }
  return packet_version;
}

expected<void, TransportError> CheckClientVersionInformation(const std::optional<VersionInformation>& client,
                                                             uint32_t packet_version) {
  if (client && client->chosen != packet_version) return VnError("chosen version is not the packet's");
  return {};
}

expected<void, TransportError> CheckServerVersionInformation(const std::optional<VersionInformation>& server,
                                                             uint32_t negotiated,
                                                             std::span<const uint32_t> our_versions,
                                                             bool reacted_to_vn) {
  if (!server) {
    if (reacted_to_vn) return VnError("no version information after version negotiation");
    return {};
  }
  if (server->chosen != negotiated) return VnError("server chose another version");
  if (reacted_to_vn) {
    // Only versions ahead of the negotiated one matter. With ours {v2, v1} and v1 in use, v2 on
    // the server's list is an error.
    for (uint32_t v : our_versions) {
      if (v == negotiated) break;
      if (Contains(server->available, v)) return VnError("downgrade: a preferred version was available");
    }
  }
  return {};
}

}  // namespace zarvo::quic
