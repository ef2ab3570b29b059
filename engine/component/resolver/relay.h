// Answering raw DNS messages that arrive on connections the engine
// intercepted (the TUN inbound's DNS hijack, the DNS outbound) with the
// engine's own DNS service, and the set of DNS server addresses the system
// DNS client must not use (the engine's own, installed by the TUN inbound).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"

namespace zarvo::resolver {

// Messages framed by a two-byte big-endian length are read into a buffer of
// this size; a longer frame ends the relay.
inline constexpr size_t kRelayBufferSize = 16384;
// How long one message may take to answer.
inline constexpr std::chrono::seconds kRelayMessageTimeout{5};

// Relays a stream of length-prefixed DNS messages until it ends, answering
// each in order with one write of prefix plus answer. End of stream, read
// errors (the read timeout included; 0 = none) and an oversized frame end it
// quietly; an undecodable message or a failed write ends it with the error.
// The connection is closed on return.
async::Task<Result<void>> RelayDnsConn(async::Context ctx, net::ConnPtr conn, std::chrono::nanoseconds readTimeout);

// Answers one packed query through ServeMsg. The reply carries the query's
// id, opcode, RD/CD (standard queries) and first question, and the answer's
// own rcode; a failing DNS service (also none installed) gives a
// server-failure reply. With limit > 0 the answer is truncated to
// min(the query's EDNS payload size or 512, limit) bytes. Fails only when the
// query does not decode or the answer cannot be packed.
async::Task<Result<std::vector<uint8_t>>> RelayDnsPacket(async::Context ctx, std::vector<uint8_t> query,
                                                         size_t limit);

// Address texts (no port) the system DNS client skips. Process-wide.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
// True when at least one of addrs is in the set.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace zarvo::resolver
