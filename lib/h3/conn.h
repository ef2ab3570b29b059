// HTTP/3 connections over lib/quic/io: the control streams and SETTINGS,
// request streams carrying one message each way, GOAWAY, and a client and
// a server on top. We announce a QPACK table capacity of 0 (no dynamic
// table), 0 blocked streams and a field-section limit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/async/context.h"
#include "engine/common/net/notifier.h"
#include "lib/h3/datagram.h"
#include "lib/h3/errors.h"
#include "lib/h3/frames.h"
#include "lib/h3/message.h"
#include "lib/quic/io/io.h"

namespace zarvo::h3 {

struct Config {
  // The largest header section we accept (announced in SETTINGS).
  uint64_t max_field_section_size = 64 * 1024;
  // Server: requests that came in 0-RTT other than GET and HEAD get 425.
  bool reject_unsafe_early = true;
  // Announced in SETTINGS: extended CONNECT (a server then accepts
  // requests with :protocol), HTTP datagrams (needs QUIC datagrams on),
  // and any further settings the caller names.
  bool enable_connect_protocol = false;
  bool enable_datagrams = false;
  // With HTTP datagrams off, QUIC datagrams are the caller's when this is
  // set (Quic().SendDatagram / ReceiveDatagram beside HTTP/3); when it is
  // not, a datagram received is H3_DATAGRAM_ERROR.
  bool raw_datagrams = false;
  std::vector<std::pair<uint64_t, uint64_t>> extra_settings;
  // Take-over of peer-opened streams: called with the first frame type of
  // a bidirectional stream that does not start with HEADERS, and with the
  // type of a unidirectional stream we do not know, plus the bytes read
  // after it. Returning true takes the stream (its remaining bytes are
  // then the taker's); false leaves it to RFC 9114's handling.
  std::function<bool(uint64_t type, std::shared_ptr<quicio::Stream> s, std::vector<uint8_t> rest)> take_bidi;
  std::function<bool(uint64_t type, std::shared_ptr<quicio::Stream> s, std::vector<uint8_t> rest)> take_uni;
  // Server: called with every accepted QUIC connection before HTTP/3
  // starts on it (it may read the TLS state or swap the congestion
  // controller; it runs on the connection's executor). An error refuses
  // the connection: it is closed with the error's HTTP/3 code (CodeOf,
  // H3_INTERNAL_ERROR when it names none) and its text.
  std::function<Result<void>(quicio::Connection& qc)> on_accept;
};

class MessageStream;

// What both ends share: our control stream, the peer's unidirectional
// streams, settings and GOAWAY.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<quicio::Connection> qc, bool server, Config cfg);
  virtual ~Conn() = default;

  quicio::Connection& Quic() { return *qc_; }
  const Config& Cfg() const { return cfg_; }
  bool IsServer() const { return server_; }
  // The peer's SETTINGS, once they came (or the connection's end).
  net::Task<Result<Settings>> PeerSettings();
  // The same, ending early with ctx.
  net::Task<Result<Settings>> WaitPeerSettings(async::Context ctx);
  // The last GOAWAY of the peer: the first stream (server) or push ID
  // (client) it will not process.
  std::optional<uint64_t> PeerGoAway() const;
  // Resumes once the peer sent GOAWAY (its ID) or the connection ended.
  net::Task<Result<uint64_t>> WaitPeerGoAway();
  // Sends GOAWAY. A server names the first request stream it will no
  // longer process (the streams accepted so far are served).
  net::Task<Result<void>> GoAway();
  // Closes the QUIC connection with an HTTP/3 error code.
  void Close(uint64_t code, std::string reason);
  // Handles a failure met on a stream: a connection error closes the
  // connection, a stream error resets the stream with its code.
  void Failed(const Error& e, quicio::Stream* s);
  // The peer's SETTINGS as they apply to what we send.
  uint64_t PeerMaxFieldSection() const;
  // HTTP datagrams: the demultiplexer (null when we did not enable them)
  // and how many came for closed or unknown streams.
  std::shared_ptr<DatagramDemux> Datagrams() const { return demux_; }
  uint64_t DroppedDatagrams() const { return demux_ ? demux_->Dropped() : 0; }
  // Sends an HTTP datagram for request stream id; fails unless both ends
  // sent H3_DATAGRAM = 1 (and the peer allows QUIC datagrams).
  net::Task<Result<void>> SendHTTPDatagram(uint64_t id, std::vector<uint8_t> payload);

 protected:
  // Opens our control stream and starts reading the peer's streams.
  net::Task<Result<void>> Start();
  uint64_t last_peer_request_ = 0;  // server: the highest request stream seen + 4
  bool goaway_sent_ = false;
  std::optional<uint64_t> our_goaway_;
  mutable std::mutex mu_;

 private:
  static net::Task<void> AcceptUni(std::shared_ptr<Conn> self);
  static net::Task<void> ReadUni(std::shared_ptr<Conn> self, std::shared_ptr<quicio::Stream> s);
  net::Task<Result<void>> ReadControl(std::shared_ptr<quicio::Stream> s, std::shared_ptr<FrameReader> r);
  net::Task<Result<void>> ReadQpack(uint64_t type, std::shared_ptr<quicio::Stream> s,
                                    std::vector<uint8_t> pending);
  Result<void> OnPeerGoAway(uint64_t id);
  static net::Task<void> PumpDatagrams(std::shared_ptr<Conn> self);

  std::shared_ptr<quicio::Connection> qc_;
  bool server_;
  Config cfg_;
  std::shared_ptr<quicio::Stream> control_;
  std::optional<Settings> peer_settings_;
  std::optional<uint64_t> peer_goaway_;
  bool peer_control_ = false, peer_encoder_ = false, peer_decoder_ = false;
  net::Notifier changed_;
  std::shared_ptr<DatagramDemux> demux_;
};

// One request stream from either end: one message sent, one received.
class MessageStream {
 public:
  MessageStream(std::shared_ptr<Conn> conn, std::shared_ptr<quicio::Stream> s);
  // Over a reader that has already buffered the stream's first bytes.
  MessageStream(std::shared_ptr<Conn> conn, std::shared_ptr<quicio::Stream> s, FrameReader r);
  ~MessageStream();
  uint64_t ID() const { return s_->ID(); }
  netip::AddrPort RemoteAddr() const { return s_->RemoteAddr(); }
  std::shared_ptr<quicio::Connection> QuicConn() const;

  // A header section (the message's, or trailers after the body).
  net::Task<Result<void>> WriteFields(Fields f);
  // Body bytes in DATA frames.
  net::Task<Result<void>> WriteData(net::ConstBytes data);
  // Ends our message (FIN).
  net::Task<Result<void>> CloseWrite();

  // The next header section before the body; checked by the caller.
  net::Task<Result<Fields>> ReadFields();
  // Body bytes; errs::EOF_() at the end of the message (the trailers are
  // then in Trailers()). The length must match content-length when given.
  net::Task<Result<size_t>> ReadBody(net::Bytes buf);
  const Fields& Trailers() const { return trailers_; }
  void ExpectLength(std::optional<uint64_t> n) { expected_length_ = n; }

  // After an informational response: another header section comes.
  void ExpectMoreFields() { in_ = In::Headers; }
  // Abandons both directions with a code.
  void Cancel(uint64_t code);

  // HTTP datagrams of this stream (after a 2xx to a CONNECT).
  net::Task<Result<void>> SendDatagram(std::vector<uint8_t> payload);
  net::Task<Result<std::vector<uint8_t>>> ReceiveDatagram(async::Context ctx);
  // Capsules in the body: the next DATAGRAM capsule or one whose type is
  // in `known` (others are skipped); errs::EOF_() at the body's end.
  net::Task<Result<Capsule>> ReadCapsule(std::vector<uint64_t> known);
  net::Task<Result<void>> WriteCapsule(uint64_t type, std::vector<uint8_t> value);

 private:
  // A frame a request stream may not carry, or one to skip.
  Result<void> CheckFrame(uint64_t type);
  Error Fault(Error e);
  void RegisterDatagrams();

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<quicio::Stream> s_;
  FrameReader r_;
  enum class In { Headers, Body, Done } in_ = In::Headers;
  bool in_data_ = false;  // the reader is inside a DATA frame
  bool write_closed_ = false;
  uint64_t body_read_ = 0;
  std::optional<uint64_t> expected_length_;
  Fields trailers_;
  std::shared_ptr<DatagramQueue> datagrams_;  // registered while HTTP datagrams are on
  CapsuleParser capsules_;
  bool capsules_ended_ = false;
};

// HTTP datagrams and capsules of a request stream, for a CONNECT-UDP or
// CONNECT-IP tunnel after a 2xx response.
class TunnelStream {
 public:
  explicit TunnelStream(MessageStream* m) : tm_(m) {}
  net::Task<Result<void>> SendDatagram(std::vector<uint8_t> payload) {
    return tm_->SendDatagram(std::move(payload));
  }
  net::Task<Result<std::vector<uint8_t>>> ReceiveDatagram(async::Context ctx) {
    return tm_->ReceiveDatagram(ctx);
  }
  net::Task<Result<Capsule>> ReadCapsule(std::vector<uint64_t> known = {}) {
    return tm_->ReadCapsule(std::move(known));
  }
  net::Task<Result<void>> WriteCapsule(uint64_t type, std::vector<uint8_t> value) {
    return tm_->WriteCapsule(type, std::move(value));
  }

 private:
  MessageStream* tm_;
};

// Client.
class ClientStream;
class ClientConn : public Conn {
 public:
  // Starts HTTP/3 on a connection whose ALPN was "h3".
  static net::Task<Result<std::shared_ptr<ClientConn>>> New(std::shared_ptr<quicio::Connection> qc,
                                                            Config cfg = {});
  ClientConn(std::shared_ptr<quicio::Connection> qc, Config cfg) : Conn(std::move(qc), false, cfg) {}
  // Opens a request stream and sends the request's header section; the
  // body (if any) follows on the stream. Fails after the server's GOAWAY.
  net::Task<Result<std::shared_ptr<ClientStream>>> OpenRequest(Request req);

 private:
  // Servers open no bidirectional streams in HTTP/3: one the take-over
  // hook does not take is H3_STREAM_CREATION_ERROR.
  static net::Task<void> AcceptPeerBidi(std::shared_ptr<ClientConn> self);
  static net::Task<void> OfferPeerBidi(std::shared_ptr<ClientConn> self, std::shared_ptr<quicio::Stream> s);
};

class ClientStream : public TunnelStream {
 public:
  explicit ClientStream(std::unique_ptr<MessageStream> m) : TunnelStream(m.get()), m_(std::move(m)) {}
  uint64_t ID() const { return m_->ID(); }
  net::Task<Result<void>> WriteBody(net::ConstBytes data) { return m_->WriteData(data); }
  // Ends the request, with trailers when given.
  net::Task<Result<void>> Finish(Fields trailers = {});
  // The final response (informational ones are skipped).
  net::Task<Result<Response>> ReadResponse();
  net::Task<Result<size_t>> ReadBody(net::Bytes buf) { return m_->ReadBody(buf); }
  // The rest of the body.
  net::Task<Result<std::vector<uint8_t>>> ReadAll();
  const Fields& Trailers() const { return m_->Trailers(); }
  void Cancel(uint64_t code = kRequestCancelled) { m_->Cancel(code); }

 private:
  std::unique_ptr<MessageStream> m_;
  bool head_ = false;
  friend class ClientConn;
};

// Server.
class ServerRequest : public TunnelStream {
 public:
  ServerRequest(Request req, std::unique_ptr<MessageStream> m)
      : TunnelStream(m.get()), req_(std::move(req)), m_(std::move(m)) {}
  const Request& Req() const { return req_; }
  uint64_t ID() const { return m_->ID(); }
  // The client's address, and the QUIC connection the request came on.
  netip::AddrPort RemoteAddr() const { return m_->RemoteAddr(); }
  std::shared_ptr<quicio::Connection> QuicConn() const { return m_->QuicConn(); }
  net::Task<Result<size_t>> ReadBody(net::Bytes buf) { return m_->ReadBody(buf); }
  net::Task<Result<std::vector<uint8_t>>> ReadAll();
  const Fields& Trailers() const { return m_->Trailers(); }
  net::Task<Result<void>> WriteResponse(Response r);
  net::Task<Result<void>> WriteBody(net::ConstBytes data) { return m_->WriteData(data); }
  net::Task<Result<void>> Finish(Fields trailers = {});
  void Cancel(uint64_t code) { m_->Cancel(code); }

 private:
  Request req_;
  friend class ServerConn;
  std::unique_ptr<MessageStream> m_;
  bool responded_ = false, finished_ = false;
};

// The handler answers one request; a request it leaves unfinished is
// ended (a response of 500 if none was written).
using Handler = std::function<net::Task<void>(std::shared_ptr<ServerRequest>)>;

class ServerConn : public Conn {
 public:
  ServerConn(std::shared_ptr<quicio::Connection> qc, Config cfg) : Conn(std::move(qc), true, cfg) {}
  // Serves the connection's requests until it ends.
  static net::Task<void> Serve(std::shared_ptr<ServerConn> self, Handler h);

 private:
  static net::Task<void> HandleStream(std::shared_ptr<ServerConn> self, Handler h,
                                      std::shared_ptr<quicio::Stream> s, bool early);
};

class Server {
 public:
  Server(Handler h, Config cfg = {}) : handler_(std::move(h)), cfg_(cfg) {}
  // Accepts connections until the endpoint closes.
  static net::Task<void> Serve(std::shared_ptr<Server> self, std::shared_ptr<quicio::Endpoint> ep);
  // Sends GOAWAY on every connection served.
  net::Task<void> Shutdown();

 private:
  static net::Task<void> AcceptAndServe(std::shared_ptr<Server> self, std::shared_ptr<ServerConn> sc);
  Handler handler_;
  Config cfg_;
  std::mutex mu_;
  std::vector<std::weak_ptr<ServerConn>> conns_;
};

}  // namespace zarvo::h3
