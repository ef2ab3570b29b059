// The outbounds that reach no proxy server: DIRECT and COMPATIBLE dial the
// destination themselves, DNS answers queries inside the process, REJECT,
// REJECT-DROP, PASS and PASS-RULE hand back connections that carry nothing,
// REMATCH rewrites the flow's metadata for another round of rule matching.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/component/loopback/loopback.h"

namespace zarvo::outbound {

struct DirectOption {
  BasicOption Basic;
  std::string Name;
  static const structure::RecordInfo& Fields();
};
struct DnsOption {
  BasicOption Basic;
  std::string Name;
  static const structure::RecordInfo& Fields();
};
struct RejectOption {
  BasicOption Basic;
  std::string Name;
  static const structure::RecordInfo& Fields();
};
struct RematchOption {
  BasicOption Basic;
  std::string Name;
  std::optional<std::string> TargetRematchName;
  std::optional<std::string> TargetSubRule;
  static const structure::RecordInfo& Fields();
};

class Direct final : public Base {
 public:
  Direct(const BaseOption& opt, std::shared_ptr<loopback::Detector> detector)
      : Base(opt), loopBack_(std::move(detector)) {}
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }

 private:
  std::shared_ptr<loopback::Detector> loopBack_;
};

class Dns final : public Base {
 public:
  using Base::Base;
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
};

class Reject final : public Base {
 public:
  Reject(const BaseOption& opt, bool drop) : Base(opt), drop_(drop) {}
  Reject(const BaseOption& opt, utils::UUID id, bool drop) : Base(opt, id), drop_(drop) {}
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;

 private:
  bool drop_;
};

class Rematch final : public Base {
 public:
  Rematch(const BaseOption& opt, std::optional<std::string> targetRematchName,
          std::optional<std::string> targetSubRule)
      : Base(opt), targetRematchName_(std::move(targetRematchName)), targetSubRule_(std::move(targetSubRule)) {}
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;

 private:
  void Apply(Metadata& m) const;
  std::optional<std::string> targetRematchName_, targetSubRule_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);
// "rematch %s requires at least one of target-rematch-name or target-sub-rule"
Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& option);

// How long a REJECT-DROP stream holds an engine-buffer read.
inline constexpr auto kDropHold = std::chrono::seconds(60);
// Queries one DNS packet connection answers at once; more are dropped, as a
// full socket buffer would.
inline constexpr int kDnsMaxInFlight = 64;
// The largest query, and reply, a DNS packet connection handles.
inline constexpr size_t kDnsPacketSize = 2048;

namespace detail {
// The in-process DNS packet connection, for tests.
net::packet::EnhancePacketConnPtr NewDnsPacketConn(const net::Executor& ex);
// Queries of a DNS packet connection being answered now.
int DnsInFlight(const net::packet::EnhancePacketConnPtr& c);
// A REJECT-DROP stream whose engine-buffer read is held for `hold`.
net::ConnPtr NewDropConn(const net::Executor& ex, std::chrono::steady_clock::duration hold);
}  // namespace detail

}  // namespace zarvo::outbound
