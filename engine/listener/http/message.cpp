// Messages between the client and an origin. Parsing and writing run
// straight over the connections: the parser is fed from a read buffer and
// the serializer's pieces leave in one write, with no stream adapter (and
// its task per operation) in between.
#include <boost/beast/core/buffers_range.hpp>

#include "engine/common/net/asio_stream.h"
#include "engine/listener/http/internal.h"

namespace zarvo::lhttp {

namespace {

// Reads what the connection has into buf.
Task<Result<size_t>> Fill(net::ConnPtr c, beast::flat_buffer* buf) {
  auto mb = buf->prepare(kReadSize);
  auto r = co_await c->Read(net::Bytes(static_cast<uint8_t*>(mb.data()), mb.size()));
  if (r) buf->commit(*r);
  co_return r;
}

// The parser's verdict on a read that failed: the end of the stream ends a
// message that runs to it, anything else is the read's error.
template <bool isRequest>
ErrorCode ReadEnded(bh::basic_parser<isRequest>* p, const Error& e) {
  if (!Is(e, errs::EOF_())) return net::ToErrorCode(e);
  if (!p->got_some()) return bh::error::end_of_stream;
  ErrorCode ec;
  p->put_eof(ec);
  return ec;
}

}  // namespace

template <bool isRequest>
Task<ErrorCode> ReadHead(net::ConnPtr c, beast::flat_buffer* buf, bh::basic_parser<isRequest>* p) {
  for (;;) {
    if (buf->size() > 0) {
      ErrorCode ec;
      const size_t n = p->put(buf->data(), ec);
      buf->consume(n);
      if (ec && ec != bh::error::need_more) co_return ec;
      if (p->is_header_done()) co_return ErrorCode{};
      if (!ec && n > 0) continue;
    }
    auto r = co_await Fill(c, buf);
    if (!r) {
      auto ec = ReadEnded(p, r.error());
      co_return ec ? ec : bh::error::partial_message;
    }
  }
}

namespace {

// Parses body bytes into the body buffer set on the parser's message;
// returns once some arrived, the buffer is full or the message is done, so
// a slow body is passed on as it comes.
template <bool isRequest>
Task<ErrorCode> ReadBody(net::ConnPtr c, beast::flat_buffer* buf, bh::parser<isRequest, bh::buffer_body>* p) {
  const size_t room = p->get().body().size;
  p->eager(true);
  for (;;) {
    if (p->is_done()) co_return ErrorCode{};
    if (buf->size() > 0) {
      ErrorCode ec;
      const size_t n = p->put(buf->data(), ec);
      buf->consume(n);
      if (ec == bh::error::need_buffer) co_return ErrorCode{};
      if (ec && ec != bh::error::need_more) co_return ec;
      if (p->is_done() || p->get().body().size < room) co_return ErrorCode{};
      if (!ec && n > 0) continue;
    }
    auto r = co_await Fill(c, buf);
    if (!r) co_return ReadEnded(p, r.error());
  }
}

// Writes what the serializer has ready (the head only, when asked) in one
// write; out is scratch space kept between calls.
template <bool isRequest>
Task<ErrorCode> WriteReady(net::ConnPtr c, bh::serializer<isRequest, bh::buffer_body>* sr,
                           std::vector<uint8_t>* out, bool headOnly) {
  out->clear();
  sr->split(headOnly);
  while (!sr->is_done() && !(headOnly && sr->is_header_done())) {
    ErrorCode ec;
    size_t n = 0;
    sr->next(ec, [&](ErrorCode&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) {
        auto d = static_cast<const uint8_t*>(b.data());
        out->insert(out->end(), d, d + b.size());
        n += b.size();
      }
    });
    if (ec == bh::error::need_buffer) break;
    if (ec) co_return ec;
    sr->consume(n);
  }
  if (out->empty()) co_return ErrorCode{};
  auto r = co_await c->Write(net::ConstBytes(out->data(), out->size()));
  if (!r) co_return net::ToErrorCode(r.error());
  co_return ErrorCode{};
}

}  // namespace

template <bool isRequest>
Task<Relayed> PumpHead(std::shared_ptr<Pump<isRequest>> m) {
  m->out->body().data = nullptr;
  m->out->body().size = 0;
  m->out->body().more = !m->p->is_done();
  auto ec = co_await WriteReady(m->outConn, &m->sr, &m->wire, true);
  co_return ec ? Relayed::WriteFailed : Relayed::Ok;
}

template <bool isRequest>
Task<Relayed> PumpBody(std::shared_ptr<Pump<isRequest>> m) {
  auto& p = *m->p;
  auto& out = *m->out;
  while (!p.is_done()) {
    p.get().body().data = m->chunk.data();
    p.get().body().size = m->chunk.size();
    auto ec = co_await ReadBody(m->in, m->inBuf, m->p.get());
    if (ec) co_return Relayed::ReadFailed;
    out.body().data = m->chunk.data();
    out.body().size = m->chunk.size() - p.get().body().size;
    out.body().more = !p.is_done();
    if (out.body().size == 0 && out.body().more) continue;
    auto ec2 = co_await WriteReady(m->outConn, &m->sr, &m->wire, false);
    if (ec2) co_return Relayed::WriteFailed;
  }
  if (!m->sr.is_done()) {
    out.body().data = nullptr;
    out.body().size = 0;
    out.body().more = false;
    auto ec3 = co_await WriteReady(m->outConn, &m->sr, &m->wire, false);
    if (ec3) co_return Relayed::WriteFailed;
  }
  co_return Relayed::Ok;
}

template <bool isRequest>
Task<Relayed> ForwardMessage(std::shared_ptr<bh::parser<isRequest, bh::buffer_body>> p, net::ConnPtr in,
                             beast::flat_buffer* inBuf,
                             std::shared_ptr<bh::message<isRequest, bh::buffer_body>> out,
                             net::ConnPtr outConn) {
  auto m = std::make_shared<Pump<isRequest>>(std::move(p), std::move(in), inBuf, std::move(out),
                                             std::move(outConn));
  auto r = co_await PumpHead(m);
  if (r != Relayed::Ok) co_return r;
  co_return co_await PumpBody(m);
}

// Both directions' instances, compiled here once.
template Task<ErrorCode> ReadHead<true>(net::ConnPtr, beast::flat_buffer*, bh::basic_parser<true>*);
template Task<ErrorCode> ReadHead<false>(net::ConnPtr, beast::flat_buffer*, bh::basic_parser<false>*);
template Task<Relayed> PumpHead<true>(std::shared_ptr<Pump<true>>);
template Task<Relayed> PumpHead<false>(std::shared_ptr<Pump<false>>);
template Task<Relayed> PumpBody<true>(std::shared_ptr<Pump<true>>);
template Task<Relayed> PumpBody<false>(std::shared_ptr<Pump<false>>);
template Task<Relayed> ForwardMessage<true>(std::shared_ptr<bh::parser<true, bh::buffer_body>>, net::ConnPtr,
                                            beast::flat_buffer*,
                                            std::shared_ptr<bh::message<true, bh::buffer_body>>,
                                            net::ConnPtr);
template Task<Relayed> ForwardMessage<false>(std::shared_ptr<bh::parser<false, bh::buffer_body>>,
                                             net::ConnPtr, beast::flat_buffer*,
                                             std::shared_ptr<bh::message<false, bh::buffer_body>>,
                                             net::ConnPtr);

}  // namespace zarvo::lhttp
