// Stand-ins of the outbound side for tests.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/constant/adapters.h"

namespace zarvo::testing {

// An outbound stream over a plain connection: what a proxy stand-in returns.
// Opaque to the relay (it names no upstream).
class ChainedConn final : public constant::Conn {
 public:
  // c must not be null: every method goes straight to it without a check.
  explicit ChainedConn(net::ConnPtr c) : c_(std::move(c)) {}
  // The inner connection's task is handed back as it is, so byte counts and errors reach the
  // caller unchanged.
  net::Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { return c_->Write(b); }
  // Kept apart from Close: this ends the sending side only, so a test can still read the peer's
  // answer afterwards.
  net::Task<Result<void>> CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  std::string RemoteDestination() const override { return c_->RemoteAddr().addr().ToString(); }

 private:
  net::ConnPtr c_;
};

// An outbound stream over a plain connection that the relay may go past
// (bytes are passed through unchanged).
class PassThroughConn final : public constant::Conn {
 public:
  // The destination is whatever text the test gives; it need not match the address c is connected
  // to.
  PassThroughConn(net::ConnPtr c, std::string destination)
      : c_(std::move(c)), destination_(std::move(destination)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { return c_->Write(b); }
  net::Task<Result<void>> CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  // The pointer is borrowed from c_, so the caller must keep this object alive while using it.
  net::Conn* Upstream() const override { return c_.get(); }
  // True holds only because Read and Write add nothing and keep no bytes back. If either came to
  // count, alter or buffer data, a relay going past this object would miss that, and the matching
  // answer would have to become false.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  std::string RemoteDestination() const override { return destination_; }

 private:
  net::ConnPtr c_;
  std::string destination_;
};

// A proxy that answers every operation with a harmless default; a test
// overrides what it exercises (DialContext, ListenPacketContext, ...).
class StubProxy : public constant::Proxy {
 public:
  // Both values are returned as given by Name and ProxyInfo; info is not adjusted to agree with
  // name or with the fixed answers below.
  explicit StubProxy(std::string name = "stub", constant::ProxyInfo info = {})
      : name_(std::move(name)), info_(std::move(info)) {}

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  // The refusal arrives as a failed Result once the task is awaited, not as an exception, so
  // callers take their ordinary dial error path.
  constant::Task<Result<constant::ConnPtr>> DialContext(constant::Context, constant::MetadataPtr) override {
    co_return Fail(Error("no support"));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::Task<Result<constant::PacketConnPtr>> ListenPacketContext(constant::Context,
                                                                      constant::MetadataPtr) override {
    co_return Fail(Error("no support"));
  }
  Result<std::string> MarshalJSON() const override { return "{}"; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return info_; }
  // Answers true although ListenPacketContext above refuses, so a test that sends UDP through the
  // stub has to override that method too.
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  // There is no inner proxy here and no adapter below; a test whose code follows either pointer
  // must override it.
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  // Alive for whatever URL is asked, even though the histories are empty and the last delay is 0;
  // tests that choose by delay need their own values.
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  constant::Task<Result<uint16_t>> URLTest(constant::Context, std::string,
                                           utils::IntRanges<uint16_t>) override {
    // A successful Result holding a delay of 0, not a failure; a test of a failing probe overrides
    // this.
    co_return 0;
  }

 private:
  std::string name_;
  constant::ProxyInfo info_;
};

}  // namespace zarvo::testing
