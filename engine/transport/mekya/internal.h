// Pieces the mekya client and server share (package-internal, and seen by
// the tests): a bounded queue between tasks, the send loop's batching as a
// state machine with time passed in, and the ALPN-aware round tripper.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/component/http/roundtrip.h"
#include "engine/transport/mekya/mekya.h"

namespace zarvo::mekya {

// What a queue wait may end on besides an item: a deadline signal (fails
// with "i/o timeout"), a context (its error) and a point in time (fails
// with "i/o timeout" as well; the caller tells it from the signal).
struct WaitLimits {
  net::deadline::SignalPtr deadline;
  std::optional<async::Context> ctx;
  std::optional<Clock::time_point> until;
};

namespace detail {
// Waits for a Notify after gen within the limits: nothing when woken.
Task<Result<void>> WaitChange(async::Notifier n, uint64_t gen, WaitLimits w);
}  // namespace detail

// A bounded FIFO between tasks on any threads, like a Go channel: Push
// waits while full, Pop while empty, Close wakes both and fails them with
// the error it was given. A queue of capacity 0 takes an item from TryPush
// only while a Pop waits for one.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}

  Task<Result<void>> Push(T v, WaitLimits w = {}) {
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(mu_);
        if (err_) co_return Fail(*err_);
        if (items_.size() < std::max<size_t>(cap_, poppers_)) {
          items_.push_back(std::move(v));
          changed_.Notify();
          co_return Result<void>{};
        }
        gen = changed_.Generation();
      }
      auto waited = co_await detail::WaitChange(changed_, gen, w);
      if (!waited) co_return Fail(waited.error());
    }
  }
  // Queues v when that needs no wait; false otherwise (and when closed).
  bool TryPush(T& v) {
    std::lock_guard lk(mu_);
    if (err_ || items_.size() >= std::max<size_t>(cap_, poppers_)) return false;
    items_.push_back(std::move(v));
    changed_.Notify();
    return true;
  }
  Task<Result<T>> Pop(WaitLimits w = {}) {
    bool counted = false;
    for (;;) {
      uint64_t gen;
      bool announce = false;
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          if (counted) --poppers_;
          changed_.Notify();
          co_return v;
        }
        if (err_) {
          if (counted) --poppers_;
          co_return Fail(*err_);
        }
        if (!counted) {
          ++poppers_;
          counted = true;
          announce = cap_ == 0;
        }
        gen = changed_.Generation();
      }
      // A push waiting on a queue of capacity 0 may now hand its item over.
      if (announce) changed_.Notify();
      auto waited = co_await detail::WaitChange(changed_, gen, w);
      if (!waited) {
        std::lock_guard lk(mu_);
        --poppers_;
        co_return Fail(waited.error());
      }
    }
  }
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    changed_.Notify();
    return v;
  }
  void Close(Error err) {
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = std::move(err);
    }
    changed_.Notify();
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  async::Notifier changed_;
  std::deque<T> items_;
  size_t poppers_ = 0;  // Pops waiting now
  std::optional<Error> err_;
};

// What one pass of the client's send loop gathers into a request body,
// driven with the time passed in. A pass starts with the polling interval
// as its deadline; its first packet moves the deadline to the write delay;
// a packet that would take the body past the request size bound is carried
// over to the next pass and ends this one. A packet whose bundle alone
// exceeds the bound goes alone in a request of its own; a packet too long
// for a bundle is dropped.
class RequestBatch {
 public:
  RequestBatch(int64_t maxRequestSize, std::chrono::milliseconds maxWriteDelay,
               std::chrono::milliseconds pollingInterval);

  void Begin(Clock::time_point now);
  // False when gathering has ended (Full()).
  bool Add(std::string packet, Clock::time_point now);
  bool Full() const { return full_; }
  bool HasData() const { return hasData_; }
  Clock::time_point Deadline() const { return deadline_; }
  // The body gathered; the carried packet stays for the next pass.
  std::string Take();
  bool Carrying() const { return carry_.has_value(); }
  std::chrono::milliseconds PollingInterval() const { return poll_; }

 private:
  void Put(std::string packet);

  const int64_t maxRequestSize_;
  const std::chrono::milliseconds delay_, poll_;
  std::string body_;
  std::optional<std::string> carry_;
  Clock::time_point deadline_{};
  bool hasData_ = false, full_ = false;
};

// The byte budget of one streaming response: it ends once the bundles
// written reach max-write-size (no bound at 0 or less).
class ResponseBudget {
 public:
  explicit ResponseBudget(int64_t maxWriteSize) : max_(maxWriteSize) {}
  // Counts one bundle of a packet; true when the response is to end.
  bool Wrote(size_t packet) {
    total_ += static_cast<int64_t>(packet) + 2;
    return max_ > 0 && total_ >= max_;
  }
  int64_t Total() const { return total_; }

 private:
  const int64_t max_;
  int64_t total_ = 0;
};

// "mekya: incorrect ALPN negotiated, try again"
const Error& ErrTryAgain();

// One HTTP/1.1 transport and one HTTP/2 transport (or a pool of them) over
// one dial function; each new TLS connection is checked against the
// transport that asked for it. A connection that negotiated the other
// protocol is parked for the other transport (60 s at most) and the address
// is remembered as needing HTTP/1.1 or not.
class AlpnAwareRoundTripper : public std::enable_shared_from_this<AlpnAwareRoundTripper> {
 public:
  static std::shared_ptr<AlpnAwareRoundTripper> New(DialFunc dial, int h2PoolSize);
  ~AlpnAwareRoundTripper();

  // scheme must be "https"; req.host names the address ("host" or
  // "host:port", IPv6 in brackets).
  Task<Result<http::RTResponse>> RoundTrip(std::string scheme, http::RTRequest req);
  // Closes the parked connections (later dials fail with the
  // closed-connection error), then both transports.
  void Close();

  // For tests.
  std::optional<bool> NeedsH1(const std::string& key) const;
  size_t Parked() const;

  static constexpr int kTries = 5;
  static constexpr std::chrono::seconds kParkTime{60};

  struct Pending;

 private:
  AlpnAwareRoundTripper() = default;
  static Task<Result<net::ConnPtr>> DialOrGet(std::shared_ptr<AlpnAwareRoundTripper> self, async::Context ctx,
                                              bool expectH2);
  void Park(const std::string& key, bool h2, net::ConnPtr c);

  DialFunc dial_;
  http::RoundTripperPtr h1_, h2_;
  // Serialises the checks and dials (a dial included).
  async::Mutex dialMu_;
  mutable std::mutex mu_;
  std::map<std::string, bool> connectWithH1_;
  std::optional<std::map<std::pair<std::string, bool>, std::shared_ptr<Pending>>> pending_{std::in_place};
};

// The address key of a request: host and port ("443" when absent), an IPv6
// host in brackets.
std::string RoundTripAddr(std::string_view hostport);

}  // namespace zarvo::mekya
