// Fans one stream of events out to any number of subscribers. A delivery
// thread takes each event from the source queue and hands it to every
// subscriber's own queue (room for 200) before taking the next one, so all
// subscribers see one common order. Delivery is lossless: a full subscriber
// queue holds the delivery thread up, and through the source, the producers.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/observable/chan.h"

namespace zarvo::observable {

inline constexpr size_t kSubscriberBuffer = 200;

// "observable is closed"
const Error& ErrClosed();

template <class T>
using Queue = std::shared_ptr<Chan<T>>;

// One subscription: the subscriber's queue and a guard that closes it once.
template <class T>
class Subscriber {
 public:
  Subscriber() : buffer_(std::make_shared<Chan<T>>(kSubscriberBuffer)) {}
  const Queue<T>& Buffer() const { return buffer_; }
  void Close() {
    std::call_once(once_, [this] { buffer_->Close(); });
  }

 private:
  Queue<T> buffer_;
  std::once_flag once_;
};

template <class T>
class Observable {
 public:
  // Starts the delivery thread at once. The producers own `source` and end
  // the stream by closing it.
  explicit Observable(Queue<T> source) : iterable_(std::move(source)) {
    worker_ = std::thread([this] { Process(); });
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // Closes the source and every subscriber queue, then waits for the
  // delivery thread.
  ~Observable() {
    iterable_->Close();
    {
      std::lock_guard lk(subs_mu_);
      for (auto& s : all_) s->Close();
    }
    worker_.join();
  }

  // A new subscriber's queue; it receives every event the delivery thread
  // takes from now on. Fails with ErrClosed() once the source has ended.
  Result<Queue<T>> Subscribe() {
    std::lock_guard lk(mux_);
    if (done_) return Fail(ErrClosed());
    auto sub = std::make_shared<Subscriber<T>>();
    Queue<T> q = sub->Buffer();
    listener_.emplace(q.get(), sub);
    {
      std::lock_guard slk(subs_mu_);
      all_.push_back(sub);
    }
    count_.store(listener_.size(), std::memory_order_release);
    return q;
  }

  // Whether anybody listens. While nobody does, events are taken and
  // discarded, so a producer may skip handing them over.
  bool HasSubscribers() const noexcept { return count_.load(std::memory_order_acquire) != 0; }

  // Waits, at most `limit`, until n events in all have been taken from the
  // source and handed to the subscriber queues. False when the limit passed
  // first or the source ended short of n.
  bool WaitDelivered(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(delivered_mu_);
    delivered_cv_.wait_for(lk, limit, [&] { return delivered_ >= n || finished_; });
    return delivered_ >= n;
  }

  // Whether the source has ended and every subscriber queue was closed.
  bool Done() {
    std::lock_guard lk(mux_);
    return done_;
  }

 private:
  void Process() {
    while (auto ev = iterable_->Receive()) {
      {
        std::lock_guard lk(mux_);
        for (auto& [q, sub] : listener_) {
          // A closed subscriber queue (only while shutting down) drops it.
          (void)sub->Buffer()->Send(*ev);
        }
      }
      {
        std::lock_guard dlk(delivered_mu_);
        ++delivered_;
      }
      delivered_cv_.notify_all();
    }
    {
      std::lock_guard lk(mux_);
      done_ = true;
      for (auto& [q, sub] : listener_) sub->Close();
    }
    {
      std::lock_guard dlk(delivered_mu_);
      finished_ = true;
    }
    delivered_cv_.notify_all();
  }

  Queue<T> iterable_;
  std::unordered_map<Chan<T>*, std::shared_ptr<Subscriber<T>>> listener_;
  std::mutex mux_;
  bool done_ = false;
  std::atomic<size_t> count_{0};
  // Every subscriber, for the destructor: it must reach them without mux_,
  // which the delivery thread holds while it waits on a full queue.
  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscriber<T>>> all_;
  // Events handed on so far, for WaitDelivered.
  std::mutex delivered_mu_;
  std::condition_variable delivered_cv_;
  uint64_t delivered_ = 0;
  bool finished_ = false;
  std::thread worker_;
};

template <class T>
std::unique_ptr<Observable<T>> NewObservable(Queue<T> source) {
  return std::make_unique<Observable<T>>(std::move(source));
}

}  // namespace zarvo::observable
