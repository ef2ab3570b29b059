// The VLESS server behind the "vless" inbound: a client names itself by a
// user's UUID and asks for a TCP stream, a UDP session or (command 3) a
// multiplexed stream. TLS, the security modes, the HTTP transports and
// listening are the protocol server shell's (engine/listener/servershell).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/structure/structure.h"
#include "engine/common/value/value.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/config.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing/sing.h"
#include "engine/transport/vless/vless.h"

namespace zarvo::sing_vless {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};

struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  // The keys under `xhttp-config` of a listener entry.
  static const structure::RecordInfo& Fields();
  value::Value ToValue() const;
};

// The server record, fields in the order the record's text lists them.
struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  sing_vless::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  sing::ShadowTLS ShadowTLS;
  sing::ResTLS ResTLS;
  sing::JLSConfig JLSConfig;
  lconfig::RealityConfig RealityConfig;
  sing::MuxOption MuxOption;
  // Every field by name, in order.
  std::string String() const;
};

// The request decoder and the user table.
class Service {
 public:
  explicit Service(std::shared_ptr<net::FlowHandler> handler) : handler_(std::move(handler)) {}
  // Three lists of equal length; later entries win, for a UUID and for a
  // name (users of one name share one flow).
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                   const std::vector<std::string>& flows);
  // Decodes one request from c and hands the flow on; returns when the flow
  // has ended. On an error the caller closes c. handed (when given) tells
  // whether the flow reached the handler (else the request was refused).
  async::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md,
                                          bool* handed = nullptr) const;

 private:
  std::map<vless::UUIDBytes, std::string> userMap_;
  std::map<std::string, std::string> userFlow_;
  std::shared_ptr<net::FlowHandler> handler_;
};

// The decoded stream on its way to the handler: the two response bytes go
// in front of the server's first payload (in a buffer's headroom when it
// has some), nothing before.
class ServerConn final : public net::Conn {
 public:
  explicit ServerConn(net::ConnPtr c) : conn_(std::move(c)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override { return conn_->Read(b); }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override;
  net::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  net::Task<Result<void>> CloseWrite() override;
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddrString() const override { return conn_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_; }
  bool NeedAdditionalReadDeadline() const override { return true; }
  size_t FrontHeadroom() const override { return written_ ? 0 : 2; }

 private:
  net::ConnPtr conn_;
  bool written_ = false;
};

// The largest datagram a UDP session's read hands out.
inline constexpr size_t kPacketBlock = 16384;

// Starts the server on every address of cfg.Listen. Without additions
// flows carry the in-name "DEFAULT-VLESS" and empty special rules. On
// failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(const VlessServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::sing_vless
