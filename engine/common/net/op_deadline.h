// Deadline for one direction of a socket: while an operation is pending, a
// timer cancels just that operation when the deadline passes. Lives on the
// socket's executor; every member runs there. The timer is made the first
// time a deadline is armed: most sockets of a relayed flow never get one,
// and an idle flow then keeps none.
#pragma once

#include <memory>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/net/conn.h"

namespace zarvo::net::detail {

class OpDeadline {
 public:
  // ex is the owner's, kept by the owner for this object's life.
  explicit OpDeadline(const Executor& ex) : ex_(&ex) {}
  // The object whose lifetime guards the timer's callback.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  bool Expired() const { return deadline_ && *deadline_ <= std::chrono::steady_clock::now(); }

  void Set(Deadline d) {
    deadline_ = d;
    if (pending_) Arm();
  }

  // Starts an operation: its cancellation slot, which also receives the
  // cancellation of the awaiting coroutine (parent).
  boost::asio::cancellation_slot Begin(boost::asio::cancellation_slot parent) {
    pending_ = true;
    fired_ = false;
    parent_ = parent;
    if (parent_.is_connected())
      parent_.assign([this](boost::asio::cancellation_type t) { signal_.emit(t); });
    if (deadline_) Arm();
    return signal_.slot();
  }

  // Ends the operation; true when the deadline cancelled it.
  bool End() {
    pending_ = false;
    ++gen_;
    if (parent_.is_connected()) parent_.clear();
    parent_ = {};
    if (armed_) {
      timer_->cancel();
      armed_ = false;
    }
    return fired_;
  }

  void Cancel() {
    if (armed_) timer_->cancel();
  }

 private:
  void Arm() {
    ++gen_;
    if (!deadline_) {
      if (armed_) timer_->cancel();
      armed_ = false;
      return;
    }
    if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(*ex_);
    armed_ = true;
    timer_->expires_at(*deadline_);
    timer_->async_wait([this, g = gen_, owner = owner_](boost::system::error_code ec) {
      if (ec) return;
      auto alive = owner.lock();
      if (!alive || g != gen_ || !pending_) return;
      fired_ = true;
      signal_.emit(boost::asio::cancellation_type::terminal);
    });
  }

  const Executor* ex_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  boost::asio::cancellation_signal signal_;
  boost::asio::cancellation_slot parent_;
  std::weak_ptr<void> owner_;
  Deadline deadline_;
  uint64_t gen_ = 0;
  bool pending_ = false;
  bool fired_ = false;
  bool armed_ = false;
};

}  // namespace zarvo::net::detail
