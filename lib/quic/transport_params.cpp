/*
 * Converts TransportParameters to and from a sequence of id, length and value entries, and checks
 * the connection IDs a peer reports. The encoder leaves out values equal to their defaults, and
 * the decoder starts from a default-constructed struct, so an omitted entry reads back as its
 * default. Decoding stops at the first fault and returns an error instead of a partly filled
 * struct. The ID checks work on a decoded struct and must be called separately, since the decoder
 * doesn't know the IDs seen in packets.
 */
#include "lib/quic/transport_params.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace zarvo::quic {

namespace {

unexpected<TransportError> ParamError(std::string reason) {
  return unexpected(MakeError(TransportErrorCode::TransportParameterError, std::move(reason)));
}

// The length entry is the size of the encoded value: 1200 is written as the id, 2, then the bytes
// 44 b0. The value must not exceed kMaxVarint, as larger ones have no encoding.
void PutVarintParam(Writer& w, uint64_t id, uint64_t v) {
  w.Varint(id);
  w.Varint(VarintLen(v));
  w.Varint(v);
}

void PutBytesParam(Writer& w, uint64_t id, ConstBytes b) {
  w.Varint(id);
  w.Varint(b.size());
  w.Bytes(b);
}

// Only the decoder asks this. The encoder doesn't know its role, so a client must leave these
// fields unset itself.
bool IsServerOnly(uint64_t id) {
  return id == tp_id::kOriginalDestinationConnectionID || id == tp_id::kStatelessResetToken ||
         id == tp_id::kPreferredAddress || id == tp_id::kRetrySourceConnectionID;
}

}  // namespace

std::vector<uint8_t> EncodeTransportParameters(const TransportParameters& p) {
  // Source of the defaults to compare with, so the encoder follows the header when a default
  // changes there.
  const TransportParameters d;
  std::vector<uint8_t> out;
  Writer w(out);
  auto num = [&](uint64_t id, uint64_t v, uint64_t def) {
    if (v != def) PutVarintParam(w, id, v);
  };
  if (p.original_destination_connection_id) {
    PutBytesParam(w, tp_id::kOriginalDestinationConnectionID, p.original_destination_connection_id->Bytes());
  }
  num(tp_id::kMaxIdleTimeout, p.max_idle_timeout, d.max_idle_timeout);
  if (p.stateless_reset_token) PutBytesParam(w, tp_id::kStatelessResetToken, *p.stateless_reset_token);
  num(tp_id::kMaxUdpPayloadSize, p.max_udp_payload_size, d.max_udp_payload_size);
  num(tp_id::kInitialMaxData, p.initial_max_data, 0);
  num(tp_id::kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local, 0);
  num(tp_id::kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote, 0);
  num(tp_id::kInitialMaxStreamDataUni, p.initial_max_stream_data_uni, 0);
  num(tp_id::kInitialMaxStreamsBidi, p.initial_max_streams_bidi, 0);
  num(tp_id::kInitialMaxStreamsUni, p.initial_max_streams_uni, 0);
  num(tp_id::kAckDelayExponent, p.ack_delay_exponent, d.ack_delay_exponent);
  num(tp_id::kMaxAckDelay, p.max_ack_delay, d.max_ack_delay);
  // The entry has no value; its presence alone sets the flag.
  if (p.disable_active_migration) PutBytesParam(w, tp_id::kDisableActiveMigration, {});
  if (p.preferred_address) {
    // Written in place behind its id and length, not through a buffer of
    // its own.
    const auto& a = *p.preferred_address;
    const ConstBytes cid = a.cid.Bytes();
    w.Varint(tp_id::kPreferredAddress);
    // Must equal the bytes written below: 41 plus the ID, so 49 for an 8-byte ID. A field added
    // there must be added here too, or the peer would misread what follows.
    w.Varint(a.ipv4.size() + 2 + a.ipv6.size() + 2 + 1 + cid.size() + a.reset_token.size());
    w.Bytes(a.ipv4);
    w.U16(a.ipv4_port);
    w.Bytes(a.ipv6);
    w.U16(a.ipv6_port);
    w.U8(static_cast<uint8_t>(cid.size()));
    w.Bytes(cid);
    w.Bytes(a.reset_token);
  }
  num(tp_id::kActiveConnectionIDLimit, p.active_connection_id_limit, d.active_connection_id_limit);
  if (p.initial_source_connection_id) {
    PutBytesParam(w, tp_id::kInitialSourceConnectionID, p.initial_source_connection_id->Bytes());
  }
  if (p.retry_source_connection_id) {
    PutBytesParam(w, tp_id::kRetrySourceConnectionID, p.retry_source_connection_id->Bytes());
  }
  // Written even when it is 0, because the optional keeps an explicit 0 apart from an absent
  // parameter.
  if (p.max_datagram_frame_size) PutVarintParam(w, tp_id::kMaxDatagramFrameSize, *p.max_datagram_frame_size);
  if (p.version_information) {
    std::vector<uint8_t> v;
    Writer vw(v);
    vw.U32(p.version_information->chosen);
    for (uint32_t a : p.version_information->available) vw.U32(a);
    PutBytesParam(w, tp_id::kVersionInformation, v);
  }
  return out;
}

expected<TransportParameters, TransportError> DecodeTransportParameters(ConstBytes b, bool from_server) {
  TransportParameters p;
  std::optional<VersionInformation> draft_vi;  // kVersionInformationDraft
  std::set<uint64_t> seen;
  Reader r(b);
  while (!r.Empty()) {
    uint64_t id = 0, len = 0;
    ConstBytes value;
    // The length is compared as 64 bits before the cast to size_t, so the cast loses nothing and
    // the Bytes call after it has enough input.
    if (!r.Varint(id) || !r.Varint(len) || len > r.Left()) return ParamError("truncated transport parameter");
    r.Bytes(static_cast<size_t>(len), value);
    // Done before the switch, so a repeated unknown id is an error too, although a single one is
    // ignored. The two version information ids count as different.
    if (!seen.insert(id).second) {
      return ParamError(fmt::format("transport parameter {:#x} repeated", id));
    }
    if (!from_server && IsServerOnly(id)) {
      return ParamError(fmt::format("server-only transport parameter {:#x} from a client", id));
    }
    Reader vr(value);
    // The varint must fill the value exactly: 25 is read as 37, but 25 00 leaves a byte over and
    // is refused. Longer forms such as 40 25 are accepted.
    auto num = [&](uint64_t& out) -> bool { return vr.Varint(out) && vr.Empty(); };
    // The ID has no length byte of its own; it is the whole value.
    auto cid = [&](std::optional<ConnectionID>& out) -> bool {
      ConnectionID c;
      if (!ConnectionID::FromBytes(value, c)) return false;
      out = c;
      return true;
    };
    bool ok = true;
    switch (id) {
      case tp_id::kOriginalDestinationConnectionID:
        ok = cid(p.original_destination_connection_id);
        break;
      case tp_id::kMaxIdleTimeout:
        ok = num(p.max_idle_timeout);
        break;
      case tp_id::kStatelessResetToken:
        // The size is checked before the copy, which writes into a fixed array of 16 bytes.
        ok = value.size() == 16;
        if (ok) std::copy(value.begin(), value.end(), p.stateless_reset_token.emplace().begin());
        break;
      case tp_id::kMaxUdpPayloadSize:
        ok = num(p.max_udp_payload_size) && p.max_udp_payload_size >= 1200;
        break;
      case tp_id::kInitialMaxData:
        ok = num(p.initial_max_data);
        break;
      case tp_id::kInitialMaxStreamDataBidiLocal:
        ok = num(p.initial_max_stream_data_bidi_local);
        break;
      case tp_id::kInitialMaxStreamDataBidiRemote:
        ok = num(p.initial_max_stream_data_bidi_remote);
        break;
      case tp_id::kInitialMaxStreamDataUni:
        ok = num(p.initial_max_stream_data_uni);
        break;
      case tp_id::kInitialMaxStreamsBidi:
        // Stream IDs use two low bits for the stream type, so more than 2^60 streams of one type
        // would need IDs past the 62 bits of a varint.
        ok = num(p.initial_max_streams_bidi) && p.initial_max_streams_bidi <= (uint64_t{1} << 60);
        break;
      case tp_id::kInitialMaxStreamsUni:
        ok = num(p.initial_max_streams_uni) && p.initial_max_streams_uni <= (uint64_t{1} << 60);
        break;
      case tp_id::kAckDelayExponent:
        ok = num(p.ack_delay_exponent) && p.ack_delay_exponent <= 20;
        break;
      case tp_id::kMaxAckDelay:
        ok = num(p.max_ack_delay) && p.max_ack_delay < (1u << 14);
        break;
      case tp_id::kDisableActiveMigration:
        ok = value.empty();
        // Set even if the value is not empty; that does no harm, because the error return below
        // drops the whole struct.
        p.disable_active_migration = true;
        break;
      case tp_id::kPreferredAddress: {
        PreferredAddress a;
        ConstBytes v4, v6, c, tok;
        uint8_t clen = 0;
        // Reads the fields in the order the encoder writes them. The ID length is checked before
        // it is used to take bytes, zero is refused, and nothing may follow the token.
        ok = vr.Bytes(4, v4) && vr.U16(a.ipv4_port) && vr.Bytes(16, v6) && vr.U16(a.ipv6_port) &&
             vr.U8(clen) && clen >= 1 && clen <= kMaxConnectionIDLen && vr.Bytes(clen, c) &&
             vr.Bytes(16, tok) && vr.Empty();
        if (ok) {
          std::copy(v4.begin(), v4.end(), a.ipv4.begin());
          std::copy(v6.begin(), v6.end(), a.ipv6.begin());
          a.cid = ConnectionID(c);
          std::copy(tok.begin(), tok.end(), a.reset_token.begin());
          p.preferred_address = a;
        }
        break;
      }
      case tp_id::kActiveConnectionIDLimit:
        ok = num(p.active_connection_id_limit) && p.active_connection_id_limit >= 2;
        break;
      case tp_id::kInitialSourceConnectionID:
        ok = cid(p.initial_source_connection_id);
        break;
      case tp_id::kRetrySourceConnectionID:
        ok = cid(p.retry_source_connection_id);
        break;
      case tp_id::kMaxDatagramFrameSize:
        // emplace makes the optional present first and then parses into it.
        ok = num(p.max_datagram_frame_size.emplace());
        break;
      case tp_id::kVersionInformation:
      case tp_id::kVersionInformationDraft: {
        VersionInformation vi;
        // The value is a list of 4-byte versions with the chosen one first. Four bytes alone are
        // valid and give an empty available list.
        ok = value.size() >= 4 && value.size() % 4 == 0 && vr.U32(vi.chosen) && vi.chosen != 0;
        uint32_t v = 0;
        // Ends when the value is used up, with no bytes left over since the size is a multiple of
        // 4. A zero version clears ok and stops it early.
        while (ok && vr.U32(v)) {
          ok = v != 0;
          vi.available.push_back(v);
        }
        // The draft form is kept aside so that the order of the two entries doesn't matter. It
        // passes the same checks, so a malformed one fails the decoding even beside a good final
        // one.
        if (ok) (id == tp_id::kVersionInformation ? p.version_information : draft_vi) = std::move(vi);
        break;
      }
      default:
        break;  // unknown and reserved parameters are ignored
    }
    if (!ok) return ParamError(fmt::format("invalid transport parameter {:#x}", id));
  }
  // Must wait until the loop is over, since the final id may come after the draft one.
  if (!p.version_information) p.version_information = std::move(draft_vi);
  return p;
}

expected<void, TransportError> CheckServerConnectionIDs(const TransportParameters& server,
                                                        const ConnectionID& server_scid,
                                                        const ConnectionID& original_dcid,
                                                        const std::optional<ConnectionID>& retry_scid) {
  // Comparing an optional with an ID is unequal when the optional is empty, so a missing parameter
  // fails just like a wrong one.
  if (server.initial_source_connection_id != server_scid) {
    return ParamError("initial_source_connection_id does not match");
  }
  if (server.original_destination_connection_id != original_dcid) {
    return ParamError("original_destination_connection_id does not match");
  }
  // Both sides are optional here: absent on both passes, while an ID without a Retry, or a Retry
  // without the ID, fails.
  if (server.retry_source_connection_id != retry_scid) {
    return ParamError("retry_source_connection_id does not match");
  }
  return {};
}

expected<void, TransportError> CheckClientConnectionIDs(const TransportParameters& client,
                                                        const ConnectionID& client_scid) {
  // A client that left the parameter out fails here as well.
  if (client.initial_source_connection_id != client_scid) {
    return ParamError("initial_source_connection_id does not match");
  }
  return {};
}

}  // namespace zarvo::quic
