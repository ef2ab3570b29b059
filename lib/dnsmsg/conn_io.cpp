/*
 * Moves DNS messages over connections in two layers: frame functions handle the length prefix, and
 * message functions add Pack and Unpack on top. The exchange functions send one query and wait for
 * the reply with its id. Errors from each layer are passed up unchanged, apart from an end of
 * stream inside a frame. Nothing here sets a deadline or closes the connection, so both are up to
 * the caller.
 */
#include "lib/dnsmsg/conn_io.h"

#include <algorithm>

#include "lib/dnsmsg/frame.h"

namespace zarvo::dnsmsg {

net::Task<Result<std::vector<uint8_t>>> ReadFrame(net::ConnPtr conn) {
  std::array<uint8_t, 2> prefix{};
  auto r = co_await net::ReadFull(conn, prefix);
  if (!r) co_return Fail(r.error());
  // Big-endian length: bytes 0x01 0x2C give 300. Two bytes cap the allocation at 65535.
  std::vector<uint8_t> msg(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
  // A zero length is a valid empty frame with no body to read; ReadMsg later rejects it as too
  // short.
  if (msg.empty()) co_return msg;
  auto body = co_await net::ReadFull(conn, msg);
  if (!body) {
    // The prefix promised more: a clean end here is still a cut frame.
    if (Is(body.error(), errs::EOF_())) co_return Fail(errs::UnexpectedEOF());
    co_return Fail(body.error());
  }
  co_return msg;
}

net::Task<Result<void>> WriteFrame(net::ConnPtr conn, std::vector<uint8_t> msg) {
  auto framed = Frame(msg);
  if (!framed) co_return Fail(framed.error());
  auto w = co_await conn->Write(*framed);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

net::Task<Result<Msg>> ReadMsg(net::ConnPtr conn) {
  auto frame = co_await ReadFrame(conn);
  if (!frame) co_return Fail(frame.error());
  if (frame->size() < kHeaderSize) co_return Fail(ErrShortRead());
  co_return Unpack(*frame);
}

net::Task<Result<void>> WriteMsg(net::ConnPtr conn, Msg msg) {
  auto wire = Pack(msg);
  if (!wire) co_return Fail(wire.error());
  co_return co_await WriteFrame(std::move(conn), std::move(*wire));
}

net::Task<Result<Msg>> ExchangeConn(net::ConnPtr conn, Msg query, bool stream, size_t udp_size) {
  if (stream) {
    auto w = co_await WriteMsg(conn, query);
    if (!w) co_return Fail(w.error());
    auto reply = co_await ReadMsg(conn);
    if (!reply) co_return Fail(reply.error());
    // A stream gets one reply and no second try: another id fails here, unlike in the datagram
    // loop below.
    if (auto ok = CheckId(query, *reply); !ok) co_return Fail(ok.error());
    co_return std::move(*reply);
  }
  auto wire = Pack(query);
  if (!wire) co_return Fail(wire.error());
  auto w = co_await conn->Write(*wire);
  if (!w) co_return Fail(w.error());
  std::vector<uint8_t> buf(std::max(udp_size, kMinMsgSize));
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return Fail(n.error());
    // A short or unparsable datagram ends the exchange; only a well-formed reply with another id
    // is passed over.
    if (*n < kHeaderSize) co_return Fail(ErrShortRead());
    auto reply = Unpack(std::span<const uint8_t>(buf.data(), *n));
    if (!reply) co_return Fail(reply.error());
    if (reply->id == query.id) co_return std::move(*reply);
  }
}

net::Task<Result<Msg>> ExchangePacket(net::PacketConnPtr conn, Msg query, netip::AddrPort server,
                                      size_t udp_size) {
  auto wire = Pack(query);
  if (!wire) co_return Fail(wire.error());
  auto w = co_await conn->WriteTo(*wire, server);
  if (!w) co_return Fail(w.error());
  std::vector<uint8_t> buf(std::max(udp_size, kMinMsgSize));
  for (;;) {
    auto d = co_await conn->ReadFrom(buf);
    if (!d) co_return Fail(d.error());
    // A dual-stack socket reports IPv4 peers as mapped addresses.
    if (d->from.addr().Unmap() != server.addr().Unmap() || d->from.port() != server.port()) continue;
    // Checked after the sender, so a short or malformed datagram from another address is skipped
    // and cannot end the exchange.
    if (d->size < kHeaderSize) co_return Fail(ErrShortRead());
    auto reply = Unpack(std::span<const uint8_t>(buf.data(), d->size));
    if (!reply) co_return Fail(reply.error());
    if (reply->id == query.id) co_return std::move(*reply);
  }
}

}  // namespace zarvo::dnsmsg
