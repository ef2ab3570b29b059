// Sending and receiving DNS messages over the engine's connections: framed
// over streams (TCP, TLS), one datagram per message over UDP.
#pragma once

#include <vector>

#include "lib/dnsmsg/msg.h"
#include "engine/common/net/conn.h"

namespace zarvo::dnsmsg {

// One length-prefixed frame's payload. EOF before the prefix is errs::EOF_();
// a frame cut short is errs::UnexpectedEOF().
net::Task<Result<std::vector<uint8_t>>> ReadFrame(net::ConnPtr conn);
// msg with its length prefix, in one write.
net::Task<Result<void>> WriteFrame(net::ConnPtr conn, std::vector<uint8_t> msg);

// One framed message, unpacked (a frame shorter than a header: ErrShortRead()).
net::Task<Result<Msg>> ReadMsg(net::ConnPtr conn);
net::Task<Result<void>> WriteMsg(net::ConnPtr conn, Msg msg);

// Sends query and reads its answer over an open connection. stream: framed,
// and an answer with another id fails with ErrId(). Otherwise each Read/Write
// is one datagram: answers of reads into a udp_size buffer (at least 512)
// whose id differs are skipped (late answers to earlier queries).
net::Task<Result<Msg>> ExchangeConn(net::ConnPtr conn, Msg query, bool stream, size_t udp_size = 4096);

// The datagram exchange over a packet connection with server; datagrams
// from other addresses or with other ids are skipped.
net::Task<Result<Msg>> ExchangePacket(net::PacketConnPtr conn, Msg query, netip::AddrPort server,
                                      size_t udp_size = 4096);

}  // namespace zarvo::dnsmsg
