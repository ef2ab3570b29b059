// The VLESS encryption layer ("mlkem768x25519plus"): a chain of relay key
// exchanges (X25519 or ML-KEM-768) and an ephemeral ML-KEM-768 + X25519
// exchange, tickets for 0-RTT, padded and fragmented hellos, then AEAD
// records shaped like TLS application data. ClientInstance and
// ServerInstance are built once from their configuration text and shared by
// every connection of an outbound or inbound.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/stream.h"

namespace zarvo::encryption {

using net::Bytes;
using net::ConstBytes;
using net::Task;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// ---- key material ----

// An AEAD with its implicit 96-bit big-endian nonce counter (first nonce
// 00..01; an explicit nonce leaves the counter alone).
class AEAD {
 public:
  static Result<std::unique_ptr<AEAD>> New(ConstBytes context, ConstBytes key, bool useAES);
  void Seal(Bytes out, ConstBytes in, const std::array<uint8_t, 12>* nonce = nullptr);
  Result<void> Open(Bytes out, ConstBytes in, const std::array<uint8_t, 12>* nonce = nullptr,
                    ConstBytes ad = {});
  void SealAD(Bytes out, ConstBytes in, ConstBytes ad);
  bool AtMaxNonce() const;
  const std::array<uint8_t, 12>& Nonce() const { return nonce_; }
  void SetNonceForTesting(const std::array<uint8_t, 12>& n) { nonce_ = n; }

 private:
  explicit AEAD(std::unique_ptr<crypto::Aead> a) : aead_(std::move(a)) {}
  void Next();
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, 12> nonce_{};
};
inline constexpr std::array<uint8_t, 12> kMaxNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// AES-256-CTR under the BLAKE3 key derived from key (context "VLESS").
Result<std::unique_ptr<crypto::Stream>> NewCTR(ConstBytes key, ConstBytes iv);

// True when the processor offers hardware AES-GCM.
bool DefaultUseAES();

// ---- padding ----

struct PaddingEntry {
  int64_t p = 0, min = 0, max = 0;
};
Result<void> ParsePadding(std::string_view text, std::vector<PaddingEntry>& lens,
                          std::vector<PaddingEntry>& gaps);
struct Padding {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
Padding CreatPadding(const std::vector<PaddingEntry>& lens, const std::vector<PaddingEntry>& gaps);
// a when a == b; else the smaller bound plus a draw in [0, |b - a|).
int64_t randBetween(int64_t a, int64_t b);

// ---- records ----

// "invalid header"
const Error& ErrInvalidHeader();
// L of a record header; an L outside 17..17000 fails "invalid header: [..]".
Result<size_t> DecodeHeader(ConstBytes h);

class ClientInstance;

// Masks the 5 header bytes of every record with AES-CTR (mode "random").
class XorConn final : public net::Conn {
 public:
  XorConn(net::ConnPtr c, std::unique_ptr<crypto::Stream> ctr, std::unique_ptr<crypto::Stream> peerCtr,
          size_t outSkip, size_t inSkip);
  Task<Result<size_t>> Read(Bytes buf) override;
  Task<Result<size_t>> Write(ConstBytes buf) override;
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  void SetPeerCTR(std::unique_ptr<crypto::Stream> s) { in_.ctr = std::move(s); }

 private:
  struct Side {
    std::unique_ptr<crypto::Stream> ctr;
    size_t skip = 0;
    std::array<uint8_t, 5> header{};
    size_t got = 0;
  };
  static void Walk(Side& s, Bytes b, bool incoming);
  net::ConnPtr conn_;
  Side out_, in_;
};

// The record connection of one flow.
class CommonConn final : public net::Conn, public std::enable_shared_from_this<CommonConn> {
 public:
  CommonConn(net::ConnPtr c, bool useAES) : conn_(std::move(c)), useAES_(useAES) {}

  Task<Result<size_t>> Read(Bytes buf) override;
  Task<Result<size_t>> Write(ConstBytes buf) override;
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddrString() const override { return conn_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool NeedHandshake() const override { return !preWrite_.empty() || net::NeedHandshake(conn_.get()); }

  // Decrypted bytes not yet read; taken out and forgotten (Vision).
  std::vector<uint8_t> TakeInput();
  // Received bytes not yet opened (the read-ahead), taken out and
  // forgotten (Vision).
  std::vector<uint8_t> TakeRawInput();
  const net::ConnPtr& Below() const { return conn_; }
  // Mode "random": puts an XorConn between this connection and the one
  // below, with the keystreams of the united key over the two ivs (an
  // empty inIV: set on the first read).
  Result<void> WrapXor(uint32_t xorMode, ConstBytes outIV, ConstBytes inIV, size_t outSkip, size_t inSkip);
  bool UseAES() const { return useAES_; }

 private:
  friend class ClientInstance;
  friend class ServerInstance;
  net::ConnPtr conn_;
  bool useAES_;
  std::shared_ptr<ClientInstance> client_;
  std::vector<uint8_t> unitedKey_;
  std::vector<uint8_t> preWrite_;
  std::unique_ptr<AEAD> aead_, peerAead_;
  std::optional<size_t> peerPadding_;
  // Makes at least n received bytes wait in raw_[rawAt_, rawEnd_), reading
  // as much as the buffer holds: one receive brings several records.
  Task<Result<void>> Fill(size_t n);
  std::vector<uint8_t> raw_;
  size_t rawAt_ = 0, rawEnd_ = 0;
  std::vector<uint8_t> input_;
  size_t inputAt_ = 0;
  XorConn* xor_ = nullptr;
};

// ---- instances ----

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Result<void> Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xorMode, uint32_t seconds,
                    std::string_view padding);
  // The encrypted connection over c (which it owns from now on).
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(async::Context ctx, net::ConnPtr c);

  uint32_t XorMode() const { return xorMode_; }
  size_t RelaysLength() const { return relaysLength_; }
  // Test seams.
  bool useAES = DefaultUseAES();
  SystemClock now = [] { return std::chrono::system_clock::now(); };
  bool HasTicket();

 private:
  friend class CommonConn;
  std::vector<std::vector<uint8_t>> pkeysBytes_;
  std::vector<std::optional<crypto::MlKem768EncapsulationKey>> mlkem_;
  std::vector<std::array<uint8_t, 32>> hash32s_;
  size_t relaysLength_ = 0;
  uint32_t xorMode_ = 0;
  uint32_t seconds_ = 0;
  std::vector<PaddingEntry> lens_, gaps_;
  std::shared_mutex mu_;
  std::chrono::system_clock::time_point expire_{};
  std::array<uint8_t, 64> pfsKey_{};
  std::array<uint8_t, 16> ticket_{};
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  Result<void> Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xorMode, int64_t secondsFrom,
                    int64_t secondsTo, std::string_view padding);
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(async::Context ctx, net::ConnPtr c);
  void Close();
  // One run of the expiry task at the given time; false once closed.
  bool Sweep(std::chrono::system_clock::time_point now);
  // Starts the expiry task on ex (a sweep every 60 seconds until Close).
  void StartExpiry(net::Executor ex);

  int64_t SecondsFrom() const { return secondsFrom_; }
  int64_t SecondsTo() const { return secondsTo_; }
  size_t TicketCount();
  SystemClock now = [] { return std::chrono::system_clock::now(); };

 private:
  struct Session {
    std::array<uint8_t, 64> pfsKey{};
    std::mutex mu;
    std::set<std::array<uint8_t, 32>> nfsKeys;
  };
  std::vector<std::array<uint8_t, 32>> x25519_;  // private keys (zero for ML-KEM slots)
  std::vector<std::optional<crypto::MlKem768DecapsulationKey>> mlkem_;
  std::vector<std::vector<uint8_t>> pkeysBytes_;
  std::vector<std::array<uint8_t, 32>> hash32s_;
  size_t relaysLength_ = 0;
  uint32_t xorMode_ = 0;
  int64_t secondsFrom_ = 0, secondsTo_ = 0;
  std::vector<PaddingEntry> lens_, gaps_;
  std::shared_mutex mu_;
  bool closed_ = false;
  std::map<int64_t, std::array<uint8_t, 16>> lasts_;
  std::deque<std::array<uint8_t, 16>> tickets_;
  std::map<std::array<uint8_t, 16>, std::shared_ptr<Session>> sessions_;
};

// Nothing (and no error) for "" and "none".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view text);
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view text);

}  // namespace zarvo::encryption
