/*
 * Turns a listener configuration into running VLESS listeners and serves each connection they
 * accept. New builds the handler, the user table and the optional decryption instance, then gives
 * the servershell listener a bound HandleConn. For each connection HandleConn runs the decryption
 * handshake if there is one, and Service::NewConnection decodes the request, checks user and flow,
 * and awaits the tunnel's handler until the flow ends. ServerConn sits on the way back and puts
 * the response header before the first payload. Shared ties these together and outlives New
 * through the bound handler; its users must be set before listening starts.
 */
#include <array>
#include <cstring>

#include "engine/common/buf/buf.h"
#include "engine/common/net/auth_hold.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/json.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/sing_vless/sing_vless.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "engine/transport/vless/vision/vision.h"
#include "engine/transport/vmess/mux/mux.h"
#include "engine/transport/xhttp/xhttp.h"

namespace zarvo::sing_vless {

using async::Task;

namespace {

// One instance per listener: New fills it in, and HandleConn afterwards sees it only as const, so
// connections can share it without a lock of their own.
struct Shared {
  std::shared_ptr<Service> service;
  // Null when the configured decryption yields no instance; HandleConn then skips the handshake
  // and reads the request straight from the accepted stream.
  std::shared_ptr<encryption::ServerInstance> decryption;
  // No TLS and no camouflage below: a refused client is discarded until
  // the deadline, never closed at once.
  bool plain = false;
  // Admits each connection before its first byte is read; the ticket it returns also carries out
  // the delayed discard of refused clients.
  std::shared_ptr<net::AuthHold> hold;
};

// Hands the sessions of a multiplexed stream on with their replies
// serialised onto the stream's executor: the tunnel writes them back from
// its own tasks, and the stream below belongs to one executor.
class MuxSessionHandler final : public net::FlowHandler {
 public:
  explicit MuxSessionHandler(std::shared_ptr<net::FlowHandler> inner) : inner_(std::move(inner)) {}
  // Streams pass through unchanged; only datagram sessions get the serialising wrapper.
  Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md) override {
    return inner_->NewConnection(std::move(ctx), std::move(c), std::move(md));
  }
  Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc,
                                         net::ProtocolMetadata md) override {
    return inner_->NewPacketConnection(std::move(ctx), net::packet::NewThreadSafePacketConn(std::move(pc)),
                                       std::move(md));
  }
  void NewError(async::Context ctx, const Error& err) override { inner_->NewError(std::move(ctx), err); }

 private:
  // Shared ownership, so the tunnel's handler stays alive as long as this wrapper does.
  std::shared_ptr<net::FlowHandler> inner_;
};

// Renders the raw id as text for the unknown-user error.
std::string UUIDText(const vless::UUIDBytes& id) {
  utils::UUID u;
  u.bytes = id;
  return u.String();
}

// Runs one accepted connection from admission to close. The coroutine holds its own reference to
// the shared state, so a flow still running keeps the service and the decryption instance
// allocated.
Task<void> HandleConn(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
  auto ticket = sh->hold->Admit(c);
  // The address is taken here, from the connection as accepted, before c may be replaced by the
  // decrypted one.
  net::ProtocolMetadata md{"vless", netip::Destination(c->RemoteAddr()), {}};
  if (sh->decryption) {
    auto hs = sh->decryption->Handshake(async::Context::Background(), c);
    auto enc = co_await std::move(hs);
    if (!enc) {
      // The layer is meant to run without TLS: a failed handshake is not
      // told by closing at once (the noise reply for unknown tickets is
      // the protocol's own and has gone out already).
      co_await ticket->Discard(c);
      co_return;
    }
    // From here on c is the decrypted stream, so the request decoder, the camouflage lookup and
    // the final close all work through this layer.
    c = std::move(*enc);
  }
  // The user a camouflage layer authenticated labels the flow unless the
  // UUID's user has a name.
  inbound::Additions extra;
  if (auto user = servershell::CamouflageUser(c.get())) extra.push_back(inbound::WithInUser(*user));
  auto ctx = async::WithValue(async::Context::Background(), sing::kAdditionsKey, std::move(extra));
  // The ticket travels in the context so that Service::NewConnection can mark the client as
  // authenticated through net::PassAuth, without knowing about the hold itself.
  ctx = async::WithValue(ctx, net::kAuthTicketKey, ticket);
  // Separates a refusal from a flow that ran and then failed: both come back as errors, but only
  // the first leaves this false. A wrong UUID on a plain listener is discarded slowly; a tunnel
  // error after the hand-over falls through to Close.
  bool handed = false;
  auto r = co_await sh->service->NewConnection(std::move(ctx), c, std::move(md), &handed);
  // A refused client learns nothing on a plain listener: not even where
  // the server gave up. Behind TLS the connection is closed at once.
  if (!r && !handed && sh->plain) {
    co_await ticket->Discard(c);
    co_return;
  }
  // Reached by finished flows, by flows that failed after the hand-over, and by refusals on a
  // listener with a security mode.
  c->Close();
}

// Builds the nested REALITY part of the record's text; VlessServer::String calls it.
value::Value VlessRealityValue(const lconfig::RealityConfig& r) {
  // An empty list is written as null, not as an empty sequence: no ShortID gives null, one gives a
  // sequence of one.
  auto texts = [](const std::vector<std::string>& v) -> value::Value {
    if (v.empty()) return nullptr;
    return value::Sequence(v.begin(), v.end());
  };
  auto limit = [](const lconfig::RealityLimitFallback& l) {
    return value::Mapping{{"AfterBytes", l.AfterBytes},
                          {"BytesPerSec", l.BytesPerSec},
                          {"BurstBytesPerSec", l.BurstBytesPerSec}};
  };
  value::Mapping m{{"Dest", r.Dest}, {"PrivateKey", r.PrivateKey}};
  m.Set("ShortID", texts(r.ShortID));
  m.Set("ServerNames", texts(r.ServerNames));
  m.Set("MaxTimeDifference", r.MaxTimeDifference);
  m.Set("Proxy", r.Proxy);
  m.Set("LimitFallbackUpload", limit(r.LimitFallbackUpload));
  m.Set("LimitFallbackDownload", limit(r.LimitFallbackDownload));
  return m;
}

// The shell's listeners, then the decryption instance.
class DecryptingListener final : public constant::MultiAddrListener {
 public:
  // Takes over the job of closing the decryption instance, which New does itself only while it can
  // still fail.
  DecryptingListener(std::shared_ptr<constant::MultiAddrListener> l,
                     std::shared_ptr<encryption::ServerInstance> d)
      : l_(std::move(l)), d_(std::move(d)) {}
  std::vector<netip::AddrPort> AddrList() const override { return l_->AddrList(); }
  Result<void> Close() override {
    // The listener closes first, so that it stops accepting before the instance its connections
    // need for their handshake goes away. The listener's result is the one reported.
    auto r = l_->Close();
    d_->Close();
    return r;
  }
  std::string Config() const override { return l_->Config(); }

 private:
  std::shared_ptr<constant::MultiAddrListener> l_;
  std::shared_ptr<encryption::ServerInstance> d_;
};

}  // namespace

// Ties each member to its configuration key. A new option needs an entry here, one in ToValue to
// show up in the record's text, and a copy into xhttp::Config in New to take effect.
const structure::RecordInfo& XHTTPConfig::Fields() {
  using S = XHTTPConfig;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes this initialisation safe across threads.
  static const structure::RecordInfo info(
      "XHTTPConfig",
      {
          structure::Field<&S::Path>("Path", R"(inbound:"path,omitempty")"),
          structure::Field<&S::Host>("Host", R"(inbound:"host,omitempty")"),
          structure::Field<&S::Mode>("Mode", R"(inbound:"mode,omitempty")"),
          structure::Field<&S::XPaddingBytes>("XPaddingBytes", R"(inbound:"x-padding-bytes,omitempty")"),
          structure::Field<&S::XPaddingObfsMode>("XPaddingObfsMode",
                                                 R"(inbound:"x-padding-obfs-mode,omitempty")"),
          structure::Field<&S::XPaddingKey>("XPaddingKey", R"(inbound:"x-padding-key,omitempty")"),
          structure::Field<&S::XPaddingHeader>("XPaddingHeader", R"(inbound:"x-padding-header,omitempty")"),
          structure::Field<&S::XPaddingPlacement>("XPaddingPlacement",
                                                  R"(inbound:"x-padding-placement,omitempty")"),
          structure::Field<&S::XPaddingMethod>("XPaddingMethod", R"(inbound:"x-padding-method,omitempty")"),
          structure::Field<&S::UplinkHTTPMethod>("UplinkHTTPMethod",
                                                 R"(inbound:"uplink-http-method,omitempty")"),
          structure::Field<&S::SessionPlacement>("SessionPlacement",
                                                 R"(inbound:"session-placement,omitempty")"),
          structure::Field<&S::SessionKey>("SessionKey", R"(inbound:"session-key,omitempty")"),
          structure::Field<&S::SeqPlacement>("SeqPlacement", R"(inbound:"seq-placement,omitempty")"),
          structure::Field<&S::SeqKey>("SeqKey", R"(inbound:"seq-key,omitempty")"),
          structure::Field<&S::UplinkDataPlacement>("UplinkDataPlacement",
                                                    R"(inbound:"uplink-data-placement,omitempty")"),
          structure::Field<&S::UplinkDataKey>("UplinkDataKey", R"(inbound:"uplink-data-key,omitempty")"),
          structure::Field<&S::UplinkChunkSize>("UplinkChunkSize",
                                                R"(inbound:"uplink-chunk-size,omitempty")"),
          structure::Field<&S::NoSSEHeader>("NoSSEHeader", R"(inbound:"no-sse-header,omitempty")"),
          structure::Field<&S::ScStreamUpServerSecs>("ScStreamUpServerSecs",
                                                     R"(inbound:"sc-stream-up-server-secs,omitempty")"),
          structure::Field<&S::ScMaxBufferedPosts>("ScMaxBufferedPosts",
                                                   R"(inbound:"sc-max-buffered-posts,omitempty")"),
          structure::Field<&S::ScMaxEachPostBytes>("ScMaxEachPostBytes",
                                                   R"(inbound:"sc-max-each-post-bytes,omitempty")"),
      });
  return info;
}

// Keys are the member names, not the dashed configuration keys: Path here, path in Fields.
value::Value XHTTPConfig::ToValue() const {
  const XHTTPConfig& x = *this;
  return value::Mapping{{"Path", x.Path},
                        {"Host", x.Host},
                        {"Mode", x.Mode},
                        {"XPaddingBytes", x.XPaddingBytes},
                        {"XPaddingObfsMode", x.XPaddingObfsMode},
                        {"XPaddingKey", x.XPaddingKey},
                        {"XPaddingHeader", x.XPaddingHeader},
                        {"XPaddingPlacement", x.XPaddingPlacement},
                        {"XPaddingMethod", x.XPaddingMethod},
                        {"UplinkHTTPMethod", x.UplinkHTTPMethod},
                        {"SessionPlacement", x.SessionPlacement},
                        {"SessionKey", x.SessionKey},
                        {"SeqPlacement", x.SeqPlacement},
                        {"SeqKey", x.SeqKey},
                        {"UplinkDataPlacement", x.UplinkDataPlacement},
                        {"UplinkDataKey", x.UplinkDataKey},
                        {"UplinkChunkSize", x.UplinkChunkSize},
                        {"NoSSEHeader", x.NoSSEHeader},
                        {"ScStreamUpServerSecs", x.ScStreamUpServerSecs},
                        {"ScMaxBufferedPosts", x.ScMaxBufferedPosts},
                        {"ScMaxEachPostBytes", x.ScMaxEachPostBytes}};
}

// Produces the JSON text that New hands to the shell as the listener's config. The order of the
// Set calls follows the order of the struct's fields, so a new field belongs at the same place in
// both.
std::string VlessServer::String() const {
  // Stays null without users, in the same way as the empty lists of the REALITY part.
  value::Value users = nullptr;
  if (!Users.empty()) {
    value::Sequence s;
    for (const auto& u : Users)
      s.push_back(value::Mapping{{"Username", u.Username}, {"UUID", u.UUID}, {"Flow", u.Flow}});
    users = std::move(s);
  }
  value::Mapping m{{"Enable", Enable}, {"Listen", Listen}};
  m.Set("Users", users);
  m.Set("Decryption", Decryption);
  m.Set("WsPath", WsPath);
  m.Set("XHTTPConfig", XHTTPConfig.ToValue());
  m.Set("GrpcServiceName", GrpcServiceName);
  m.Set("Certificate", Certificate);
  m.Set("PrivateKey", PrivateKey);
  m.Set("ClientAuthType", ClientAuthType);
  m.Set("ClientAuthCert", ClientAuthCert);
  m.Set("EchKey", EchKey);
  m.Set("AllowInsecure", AllowInsecure);
  m.Set("ShadowTLS", sing::ToValue(ShadowTLS));
  m.Set("ResTLS", sing::ToValue(ResTLS));
  m.Set("JLSConfig", sing::ToValue(JLSConfig));
  m.Set("RealityConfig", VlessRealityValue(RealityConfig));
  m.Set("MuxOption", sing::ToValue(MuxOption));
  auto t = value::ToJSON(value::Value(std::move(m)));
  // If the conversion to JSON fails the text is empty; the caller gets no error.
  return t ? *t : std::string();
}

// Replaces the whole table; users missing from the new lists are gone. The request path goes from
// UUID to name and from name to flow, hence two maps.
void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
  std::map<vless::UUIDBytes, std::string> users;
  std::map<std::string, std::string> userFlow;
  // Stops at the shortest list, so surplus entries are ignored. With names {a, a} and flows {"",
  // xtls-rprx-vision}, both UUIDs lead to a, and a's flow is xtls-rprx-vision for both.
  for (size_t i = 0; i < names.size() && i < uuids.size() && i < flows.size(); ++i) {
    // The same mapping must be applied to whatever text a client is given: UUIDMap also accepts
    // text that is not a UUID and derives an id from it.
    users[utils::UUIDMap(uuids[i]).bytes] = names[i];
    userFlow[names[i]] = flows[i];
  }
  userMap_ = std::move(users);
  userFlow_ = std::move(userFlow);
}

// Order matters: the request is read, the user looked up, the authentication passed and the flow
// checked before anything reaches the handler. Each co_return Fail below happens with handed still
// false, which is how HandleConn knows the client was refused.
Task<Result<void>> Service::NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md,
                                          bool* handed) const {
  // The maps are only read here: UpdateUsers runs before serving starts.
  const auto* users = &userMap_;
  const auto* flows = &userFlow_;
  std::shared_ptr<net::FlowHandler> handler = handler_;
  auto req = co_await vless::ReadRequest(c);
  if (!req) {
    co_return Fail(req.error());
  }
  auto user = users->find(req->id);
  if (user == users->end()) {
    co_return Fail(Error("unknown UUID: " + UUIDText(req->id)));
  }
  // Called only once the UUID is known, so an unknown client cannot end its hold. It fails when
  // the deadline came first, and then the flow must not be handed on.
  if (!net::PassAuth(ctx)) co_return Fail(Error("vless: held past the authentication deadline"));
  // A user without a name leaves the key unset, so a user set by a lower layer keeps labelling the
  // flow.
  if (!user->second.empty()) ctx = async::WithValue(ctx, net::kAuthUserKey, user->second);
  std::string expected;
  if (auto f = flows->find(user->second); f != flows->end()) expected = f->second;
  const std::string& flow = req->addons.Flow;
  // An empty flow is accepted for every user; a non-empty one must equal the configured text. A
  // user with no flow who asks for xtls-rprx-vision gets "expected none", while a user configured
  // for it may still connect without it.
  if (!flow.empty() && flow != expected) {
    co_return Fail(Error("flow mismatch: expected " + (expected.empty() ? std::string("none") : expected) +
                         ", but got " + flow));
  }
  // Wraps only the sending side's start; the request is already consumed from c, so reads continue
  // with the payload.
  net::ConnPtr conn = std::make_shared<ServerConn>(c);
  const bool withVision = !flow.empty();
  if (withVision) {
    // The match above compares with the configuration, which may hold any text. A user configured
    // with flow foo whose client also sends foo passes that check and is refused here.
    if (flow != vless::kXRV) co_return Fail(Error("unknown flow: " + flow));
    // Vision gets the connection as received, to reach the TLS beneath.
    auto v = vision::Conn::New(conn, c, req->id);
    if (!v) co_return Fail(text::Errorf("initialize vision: %w", v.error()));
    conn = std::move(*v);
  }
  switch (req->command) {
    case vless::kCommandTCP: {
      md.Destination = req->destination;
      // Set before the await, since the handler returns only when the flow has ended and may then
      // return an error that is no refusal.
      if (handed) *handed = true;
      auto r = co_await handler->NewConnection(std::move(ctx), std::move(conn), std::move(md));
      co_return r;
    }
    case vless::kCommandUDP: {
      // Vision is refused for this command only; a multiplexed stream may run inside it.
      if (withVision) co_return Fail(Error(std::string(vless::kXRV) + " flow does not support UDP"));
      md.Destination = req->destination;
      // Replies come from the tunnel's tasks: one at a time, on the
      // stream's executor.
      auto pc = net::packet::NewThreadSafePacketConn(
          std::make_shared<vless::PacketConn>(std::move(conn), req->destination, kPacketBlock));
      if (handed) *handed = true;
      auto r = co_await handler->NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
      co_return r;
    }
    case vless::kCommandMux: {
      if (handed) *handed = true;
      // Held in this coroutine's frame because ServeSession receives a bare pointer: the wrapper
      // has to live until the await completes.
      auto sessions = std::make_shared<MuxSessionHandler>(handler);
      auto r = co_await mux::ServeSession(std::move(ctx), std::move(conn), std::move(md), sessions.get());
      co_return r;
    }
    default:
      co_return Fail(Error("unknown command: " + std::to_string(req->command)));
  }
}

// The first write sends header and payload as one write below. The header is the version and a
// zero length for the addons, so a payload of 5 bytes leaves as 7; an empty first write sends the
// 2 header bytes alone.
Task<Result<size_t>> ServerConn::Write(net::ConstBytes b) {
  if (written_) {
    auto n = co_await conn_->Write(b);
    co_return n;
  }
  std::vector<uint8_t> out(2 + b.size());
  out[0] = vless::kVersion;
  out[1] = 0;
  if (!b.empty()) std::memcpy(out.data() + 2, b.data(), b.size());
  auto n = co_await conn_->Write(out);
  if (!n) co_return Fail(n.error());
  // Set only after the write succeeded. It also turns WriterReplaceable true and FrontHeadroom to
  // 0: until then no layer may write around this one, or the header would be missing.
  written_ = true;
  // Counts the caller's bytes, not the header: 5 for the 7 sent.
  co_return b.size();
}

// Same header rule as Write, but without a copy where the buffer has room in front. A buffer
// starting at offset 10 with 100 bytes of payload goes down starting at 8 with 102.
Task<Result<void>> ServerConn::WriteBuffer(buf::Buffer b) {
  if (!written_) {
    if (b.Start() < 2) {
      // No headroom: one write of header and payload by copy.
      auto n = co_await Write(b.Bytes());
      // Only after the await, because Write reads from this buffer's memory while it runs.
      b.Release();
      if (!n) co_return Fail(n.error());
      co_return Result<void>{};
    }
    auto h = b.ExtendHeader(2);
    h[0] = vless::kVersion;
    h[1] = 0;
    written_ = true;
  }
  auto r = co_await conn_->WriteBuffer(std::move(b));
  co_return r;
}

Task<Result<void>> ServerConn::CloseWrite() {
  auto r = co_await conn_->CloseWrite();
  co_return r;
}

// Steps run so that whatever can fail comes before the expiry timer starts. Until the decryption
// instance exists a plain Fail is enough; after it, errors go through the fail lambda.
Result<sing::MultiAddrListenerPtr> New(const VlessServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  // 1-2: additions and the shared handler.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VLESS"), inbound::WithSpecialRules("")};
  auto handler = sing::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::VLESS, .Additions = additions, .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());

  // 3: the service and its users.
  auto sh = std::make_shared<Shared>();
  // Needs lc, which is moved into the shell's listener at the end.
  sh->hold = shell::NewAuthHold(lc);
  sh->service = std::make_shared<Service>(*handler);
  std::vector<std::string> names, uuids, flows;
  for (const auto& u : cfg.Users) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  sh->service->UpdateUsers(names, uuids, flows);

  // 5: the decryption instance; closed again on every later failure.
  auto decryption = encryption::NewServer(cfg.Decryption);
  if (!decryption) return Fail(decryption.error());
  sh->decryption = *decryption;
  // Captures sh by reference, which is fine as it is used only inside this call.
  auto fail = [&](Error e) -> Result<sing::MultiAddrListenerPtr> {
    if (sh->decryption) sh->decryption->Close();
    return Fail(std::move(e));
  };

  // 7: the XHTTP transport.
  const XHTTPConfig& x = cfg.XHTTPConfig;
  // The comparison is exact and runs even if nothing else of XHTTP is set; an empty mode is
  // accepted, "Auto" is not.
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "stream-one" && x.Mode != "packet-up" &&
      x.Mode != "stream-up")
    return fail(Error("unsupported xhttp mode"));

  servershell::Spec spec;
  servershell::Record& r = spec.record;
  r.Listen = cfg.Listen;
  r.Certificate = cfg.Certificate;
  r.PrivateKey = cfg.PrivateKey;
  r.ClientAuthType = cfg.ClientAuthType;
  r.ClientAuthCert = cfg.ClientAuthCert;
  r.EchKey = cfg.EchKey;
  r.ShadowTLS = cfg.ShadowTLS;
  r.ResTLS = cfg.ResTLS;
  r.JLSConfig = cfg.JLSConfig;
  r.RealityConfig = cfg.RealityConfig;
  r.WsPath = cfg.WsPath;
  r.GrpcServiceName = cfg.GrpcServiceName;
  // Path, host or mode turns the transport on. A configuration with nothing but padding options
  // leaves it off, and those options go unused.
  r.XHTTP = !x.Path.empty() || !x.Host.empty() || !x.Mode.empty();
  // Needs the record's security fields filled in above. The decryption layer does not count as a
  // security mode, so a listener with decryption alone is still plain and discards refused clients
  // slowly.
  sh->plain = servershell::SecurityModes(r).empty();
  spec.config = cfg.String();
  // Without any security mode the shell may listen only if the decryption layer is there or the
  // configuration explicitly allows it.
  spec.allowPlain = sh->decryption != nullptr || cfg.AllowInsecure;
  spec.plainRefusal = std::string(servershell::kVlessPlainRefusal);
  // The bound handler shares ownership of sh, which keeps the service alive after New returns.
  spec.handle = shell::BindHandler<Shared>(&HandleConn, sh);
  spec.tunnel = tunnel;
  if (r.XHTTP) {
    xhttp::Config xc;
    xc.Path = x.Path;
    xc.Host = x.Host;
    xc.Mode = x.Mode;
    xc.XPaddingBytes = x.XPaddingBytes;
    xc.XPaddingObfsMode = x.XPaddingObfsMode;
    xc.XPaddingKey = x.XPaddingKey;
    xc.XPaddingHeader = x.XPaddingHeader;
    xc.XPaddingPlacement = x.XPaddingPlacement;
    xc.XPaddingMethod = x.XPaddingMethod;
    xc.UplinkHTTPMethod = x.UplinkHTTPMethod;
    xc.SessionPlacement = x.SessionPlacement;
    xc.SessionKey = x.SessionKey;
    xc.SeqPlacement = x.SeqPlacement;
    xc.SeqKey = x.SeqKey;
    xc.UplinkDataPlacement = x.UplinkDataPlacement;
    xc.UplinkDataKey = x.UplinkDataKey;
    xc.UplinkChunkSize = x.UplinkChunkSize;
    xc.NoSSEHeader = x.NoSSEHeader;
    xc.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
    xc.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
    xc.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
    // Captures by value: the shell calls this after xc has gone out of scope. The handle is copied
    // before spec is moved away, so XHTTP streams end up in the same HandleConn as direct ones.
    spec.xhttp = [xc, handle = spec.handle](http::Handler fallback) {
      return xhttp::NewServerHandler(xc, handle, std::move(fallback));
    };
  }
  auto l = servershell::Listener::New(std::move(lc), std::move(spec));
  if (!l) return fail(l.error());
  if (!sh->decryption) return sing::MultiAddrListenerPtr(std::move(*l));
  // Started last, so that a failed listen never leaves expiry running on an instance that was
  // closed.
  sh->decryption->StartExpiry(async::Runtime::Default().ExecutorAt(0));
  return sing::MultiAddrListenerPtr(std::make_shared<DecryptingListener>(std::move(*l), sh->decryption));
}

}  // namespace zarvo::sing_vless
