// A stand-in for std::expected / std::unexpected for compilers whose
// libstdc++ <expected> is switched off (clang before 16 reports an older
// __cpp_concepts, so libstdc++ 12 hides the whole header). errors.h uses it
// only when __cpp_lib_expected is missing; GCC keeps std::expected.
//
// It follows std::expected's interface for what this code base uses:
// has_value, operator bool, value, error, *, ->, value_or, emplace, swap,
// and_then / transform / or_else / transform_error, ==, construction from
// unexpected, in-place construction and the void specialisation. Conditionally
// deleted copy and move come from empty control bases, because clang 14 lacks
// the conditionally trivial special members std::expected is written with.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace zarvo {

// Marks an E as the error, so that expected<T, E> can tell it from a value even when T and E are
// the same type. A function returning an expected can return an unexpected directly and gets the
// error state.
template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;

  // The constraints keep this forwarding constructor away from copies: for a non-const unexpected,
  // Err&& would match better than the copy constructor's const reference. The in_place_t tag is
  // left to the constructor below.
  template <class Err = E>
    requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> &&
             !std::is_same_v<std::remove_cvref_t<Err>, std::in_place_t> &&
             std::is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : err_(std::forward<Err>(e)) {}

  template <class... Args>
    requires std::is_constructible_v<E, Args...>
  constexpr explicit unexpected(std::in_place_t, Args&&... args)
      : err_(std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  // The overloads pass on the wrapper's own value category, so std::move(u).error() lets the
  // receiver move the error out, while u.error() on an lvalue makes it copy.
  constexpr const E&& error() const&& noexcept { return std::move(err_); }
  constexpr E&& error() && noexcept { return std::move(err_); }

  // The using declaration is needed because an unqualified swap would otherwise find this
  // one-argument member and stop there. With it, both std::swap and a swap from E's own namespace
  // are considered.
  constexpr void swap(unexpected& other) noexcept(std::is_nothrow_swappable_v<E>) {
    using std::swap;
    swap(err_, other.err_);
  }

  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

  friend constexpr void swap(unexpected& x, unexpected& y) noexcept(noexcept(x.swap(y))) {
    x.swap(y);
  }

 private:
  E err_;
};

// Takes E by value, so array arguments decay: unexpected("no") deduces const char* and not an
// array type.
template <class E>
unexpected(E) -> unexpected<E>;

// Tag that selects the constructors building an error in place. The explicit default constructor
// stops a bare {} from turning into the tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access;

// Common base for every E, so a handler for bad_expected_access<void> catches a failed value()
// without knowing the error type. It must be complete before the general template below, which
// derives from it.
template <>
class bad_expected_access<void> : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to expected without value"; }
};

template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  // Takes the error by value and moves it in, so value() on an rvalue can hand its error over
  // without a copy.
  explicit bad_expected_access(E e) : err_(std::move(e)) {}
  const E& error() const& noexcept { return err_; }
  E& error() & noexcept { return err_; }
  E&& error() && noexcept { return std::move(err_); }

 private:
  E err_;
};

template <class T, class E>
class expected;

namespace detail_expected {

// Matches the bare type only. A const or reference type gives false, so callers strip those with
// std::remove_cvref_t before asking.
template <class T>
inline constexpr bool is_expected = false;
template <class T, class E>
inline constexpr bool is_expected<expected<T, E>> = true;

template <class T>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<unexpected<E>> = true;

// Empty bases that delete copy/move construction and assignment when the
// members cannot do them, so that the traits of expected<T, E> answer truly.
template <bool Copy, bool Move>
struct ctor_control {};
// Movable but not copyable, as with a std::unique_ptr value. Deleting the copy here makes the
// defaulted copy constructor of the derived expected deleted too. Assignment stays defaulted
// because assign_control decides that separately. The default constructor has to be declared,
// since declaring any other constructor suppresses it.
template <>
struct ctor_control<false, true> {
  ctor_control() = default;
  ctor_control(const ctor_control&) = delete;
  ctor_control(ctor_control&&) = default;
  ctor_control& operator=(const ctor_control&) = default;
  ctor_control& operator=(ctor_control&&) = default;
};
// Neither copyable nor movable, as with a std::mutex value: such an expected can still be built in
// place.
template <>
struct ctor_control<false, false> {
  ctor_control() = default;
  ctor_control(const ctor_control&) = delete;
  ctor_control(ctor_control&&) = delete;
  ctor_control& operator=(const ctor_control&) = default;
  ctor_control& operator=(ctor_control&&) = default;
};
// Arises when a member deletes its move constructor but keeps the copy. A type that merely
// declares no move constructor still counts as movable, because its copy constructor accepts
// rvalues.
template <>
struct ctor_control<true, false> {
  ctor_control() = default;
  ctor_control(const ctor_control&) = default;
  ctor_control(ctor_control&&) = delete;
  ctor_control& operator=(const ctor_control&) = default;
  ctor_control& operator=(ctor_control&&) = default;
};

// The same scheme for assignment. The constructors stay defaulted in each specialisation, so the
// two control bases never interfere with one another.
template <bool Copy, bool Move>
struct assign_control {};
template <>
struct assign_control<false, true> {
  assign_control() = default;
  assign_control(const assign_control&) = default;
  assign_control(assign_control&&) = default;
  assign_control& operator=(const assign_control&) = delete;
  assign_control& operator=(assign_control&&) = default;
};
template <>
struct assign_control<false, false> {
  assign_control() = default;
  assign_control(const assign_control&) = default;
  assign_control(assign_control&&) = default;
  assign_control& operator=(const assign_control&) = delete;
  assign_control& operator=(assign_control&&) = delete;
};
template <>
struct assign_control<true, false> {
  assign_control() = default;
  assign_control(const assign_control&) = default;
  assign_control(assign_control&&) = default;
  assign_control& operator=(const assign_control&) = default;
  assign_control& operator=(assign_control&&) = delete;
};

// The value-or-error union with its lifetime handled by hand. Its copy and
// move are only instantiated when used, and the control bases above delete
// them in expected<T, E> when a member cannot be copied or moved.
template <class T, class E>
struct storage {
  // The compiler neither builds nor destroys members of this union by itself. Exactly one is alive
  // between operations, the one that has names, and reading the other is undefined behaviour.
  union {
    T val;
    E unex;
  };
  bool has;

  // Parentheses rather than braces, so a std::vector<int> given 3 and 7 becomes three sevens and
  // not a list of two numbers.
  template <class... Args>
  explicit storage(std::in_place_t, Args&&... args) : val(std::forward<Args>(args)...), has(true) {}
  template <class... Args>
  explicit storage(unexpect_t, Args&&... args) : unex(std::forward<Args>(args)...), has(false) {}

  // Which member to build is known only at run time, so it happens in the body and not in the
  // initialiser list. If that throws, the destructor does not run, and no unbuilt member is
  // destroyed. std::addressof gives the real address even when the type overloads the & operator.
  storage(const storage& o) : has(o.has) {
    if (has)
      std::construct_at(std::addressof(val), o.val);
    else
      std::construct_at(std::addressof(unex), o.unex);
  }
  storage(storage&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                std::is_nothrow_move_constructible_v<E>)
      : has(o.has) {
    if (has)
      std::construct_at(std::addressof(val), std::move(o.val));
    else
      std::construct_at(std::addressof(unex), std::move(o.unex));
  }
  storage& operator=(const storage& o) {
    if (this != &o) assign(o);
    return *this;
  }
  // The self check matters for moves: assigning a member to itself from an rvalue could empty it.
  // swap() relies on this when both sides are the same object.
  storage& operator=(storage&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                           std::is_nothrow_move_constructible_v<E> &&
                                           std::is_nothrow_move_assignable_v<T> &&
                                           std::is_nothrow_move_assignable_v<E>) {
    if (this != &o) assign(std::move(o));
    return *this;
  }
  ~storage() { destroy(); }

  void destroy() noexcept {
    if (has)
      std::destroy_at(std::addressof(val));
    else
      std::destroy_at(std::addressof(unex));
  }

  // When both sides are in the same state the live member is assigned, otherwise the old member is
  // replaced and has flips. S is a const reference for a copy and a plain type for a move, so
  // std::forward makes the selected member an lvalue or an rvalue to suit.
  template <class S>
  void assign(S&& o) {
    if (has && o.has) {
      val = std::forward<S>(o).val;
    } else if (!has && !o.has) {
      unex = std::forward<S>(o).unex;
    } else if (o.has) {
      set_value(std::forward<S>(o).val);
    } else {
      set_error(std::forward<S>(o).unex);
    }
  }

  // Replaces the held member with a new value, keeping the old one when
  // building the new one throws (the strong guarantee std::expected gives).
  template <class... Args>
  void set_value(Args&&... args) {
    if (has) {
      std::destroy_at(std::addressof(val));
      std::construct_at(std::addressof(val), std::forward<Args>(args)...);
      return;
    }
    // The value goes into the same bytes as the error, so the error is set aside first. Should
    // building the value throw, the error is moved back before the exception goes on.
    E old(std::move(unex));
    std::destroy_at(std::addressof(unex));
    try {
      std::construct_at(std::addressof(val), std::forward<Args>(args)...);
    } catch (...) {
      std::construct_at(std::addressof(unex), std::move(old));
      throw;
    }
    // Set last: until the value exists, has must go on naming the error, or the destructor would
    // destroy a value that was never built.
    has = true;
  }
  template <class... Args>
  void set_error(Args&&... args) {
    if (!has) {
      std::destroy_at(std::addressof(unex));
      std::construct_at(std::addressof(unex), std::forward<Args>(args)...);
      return;
    }
    // Mirror image of set_value(): the old value is kept aside until the error is built. This line
    // is compiled whatever the state at run time, so assigning an error needs a T that can be
    // moved or copied.
    T old(std::move(val));
    std::destroy_at(std::addressof(val));
    try {
      std::construct_at(std::addressof(unex), std::forward<Args>(args)...);
    } catch (...) {
      std::construct_at(std::addressof(val), std::move(old));
      throw;
    }
    has = false;
  }
};

// Success without a value. The char gives the union a trivial member to start with when there is
// no error, and it never needs destroying, so just the error's lifetime is managed.
template <class E>
struct storage<void, E> {
  union {
    char none;
    E unex;
  };
  bool has;

  explicit storage(std::in_place_t) : none(), has(true) {}
  template <class... Args>
  explicit storage(unexpect_t, Args&&... args) : unex(std::forward<Args>(args)...), has(false) {}

  // Starts with the char and lets the error take over its storage if the source failed.
  storage(const storage& o) : none(), has(o.has) {
    if (!has) std::construct_at(std::addressof(unex), o.unex);
  }
  storage(storage&& o) noexcept(std::is_nothrow_move_constructible_v<E>) : none(), has(o.has) {
    if (!has) std::construct_at(std::addressof(unex), std::move(o.unex));
  }
  storage& operator=(const storage& o) {
    if (this != &o) assign(o);
    return *this;
  }
  storage& operator=(storage&& o) noexcept(std::is_nothrow_move_constructible_v<E> &&
                                           std::is_nothrow_move_assignable_v<E>) {
    if (this != &o) assign(std::move(o));
    return *this;
  }
  ~storage() { destroy(); }

  void destroy() noexcept {
    if (!has) std::destroy_at(std::addressof(unex));
  }

  template <class S>
  void assign(S&& o) {
    // Success carries no data, so nothing is read from the source: set_value() drops any error
    // held here.
    if (o.has) {
      set_value();
    } else if (!has) {
      unex = std::forward<S>(o).unex;
    } else {
      set_error(std::forward<S>(o).unex);
    }
  }
  // Calls destroy() before changing has, since destroy() reads has to decide whether there is an
  // error to end. On a success it changes nothing.
  void set_value() noexcept {
    destroy();
    has = true;
  }
  template <class... Args>
  void set_error(Args&&... args) {
    if (!has) {
      // Builds the new error completely before touching the old one. A constructor that throws
      // leaves the old error in place, and the arguments may even refer to it.
      unex = E(std::forward<Args>(args)...);
      return;
    }
    // No backup is needed, because just the char is overwritten. If the constructor throws, has is
    // still true and the object remains a success.
    std::construct_at(std::addressof(unex), std::forward<Args>(args)...);
    has = false;
  }
};

// Void counts as copyable and movable, which leaves the decision to E. For a std::unique_ptr<int>
// value with a copyable error this gives ctor_control<false, true>.
template <class T, class E>
using ctor_base = ctor_control<(std::is_void_v<T> || std::is_copy_constructible_v<T>) &&
                                   std::is_copy_constructible_v<E>,
                               (std::is_void_v<T> || std::is_move_constructible_v<T>) &&
                                   std::is_move_constructible_v<E>>;

// Assignment asks for construction as well, because it constructs a member when the two sides
// differ in state and assigns one when they agree. A struct with a const member can be copied but
// not assigned, so its expected is not assignable either.
template <class T, class E>
using assign_base =
    assign_control<(std::is_void_v<T> ||
                    (std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T>)) &&
                       std::is_copy_constructible_v<E> && std::is_copy_assignable_v<E>,
                   (std::is_void_v<T> ||
                    (std::is_move_constructible_v<T> && std::is_move_assignable_v<T>)) &&
                       std::is_move_constructible_v<E> && std::is_move_assignable_v<E>>;

}  // namespace detail_expected

// Holds either a T or an E, with all of its state in s_. The private bases are empty and serve to
// delete the defaulted copy and move operations below; where these are not deleted, they run the
// handwritten ones of storage.
template <class T, class E>
class expected : private detail_expected::ctor_base<T, E>,
                 private detail_expected::assign_base<T, E> {
  // True when T can itself be made from a whole expected<U, G>. The converting constructors then
  // step aside and the source is stored as the value. An expected<std::any, E> built from an
  // expected<int, E> therefore holds that expected and not the int.
  template <class U, class G>
  static constexpr bool converts_from =
      std::is_constructible_v<T, expected<U, G>&> || std::is_constructible_v<T, expected<U, G>> ||
      std::is_constructible_v<T, const expected<U, G>&> ||
      std::is_constructible_v<T, const expected<U, G>> ||
      std::is_convertible_v<expected<U, G>&, T> || std::is_convertible_v<expected<U, G>, T> ||
      std::is_convertible_v<const expected<U, G>&, T> ||
      std::is_convertible_v<const expected<U, G>, T>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  // The default state is a success holding a value-initialised T, so a default expected<int, E>
  // holds 0.
  constexpr expected()
    requires std::is_default_constructible_v<T>
      : s_(std::in_place) {}

  expected(const expected&) = default;
  expected(expected&&) = default;
  expected& operator=(const expected&) = default;
  expected& operator=(expected&&) = default;

  using storage_type = detail_expected::storage<T, E>;

  // Converts whichever member the source holds. It is implicit only if both the value and the
  // error convert implicitly, since either may be needed. Both branches yield a fresh storage, so
  // s_ is built directly and not moved into place.
  template <class U, class G>
    requires(std::is_constructible_v<T, const U&> && std::is_constructible_v<E, const G&> &&
             !converts_from<U, G>)
  constexpr explicit(!std::is_convertible_v<const U&, T> || !std::is_convertible_v<const G&, E>)
      expected(const expected<U, G>& o)
      : s_(o.has_value() ? storage_type(std::in_place, *o) : storage_type(unexpect, o.error())) {}
  // One branch alone is evaluated, so the source is moved from once. It keeps its state
  // afterwards, with a moved-from member inside.
  template <class U, class G>
    requires(std::is_constructible_v<T, U> && std::is_constructible_v<E, G> &&
             !converts_from<U, G>)
  constexpr explicit(!std::is_convertible_v<U, T> || !std::is_convertible_v<G, E>)
      expected(expected<U, G>&& o)
      : s_(o.has_value() ? storage_type(std::in_place, *std::move(o))
                         : storage_type(unexpect, std::move(o).error())) {}

  // Turns a plain value into a success. Excluding expected and unexpected matters for a T that
  // accepts anything, which would otherwise swallow an error as its value. The default U = T lets
  // a braced list be passed as the value.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !detail_expected::is_unexpected<std::remove_cvref_t<U>> &&
             std::is_constructible_v<T, U>)
  constexpr explicit(!std::is_convertible_v<U, T>) expected(U&& v)
      : s_(std::in_place, std::forward<U>(v)) {}

  // Implicit when G converts to E, which is what lets a function return an unexpected where an
  // expected is declared.
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : s_(unexpect, e.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& e)
      : s_(unexpect, std::move(e).error()) {}

  template <class... Args>
    requires std::is_constructible_v<T, Args...>
  constexpr explicit expected(std::in_place_t, Args&&... args)
      : s_(std::in_place, std::forward<Args>(args)...) {}
  // Needed because a braced list cannot be deduced through Args, as in expected<std::vector<int>,
  // E>(std::in_place, {1, 2, 3}).
  template <class U, class... Args>
    requires std::is_constructible_v<T, std::initializer_list<U>&, Args...>
  constexpr explicit expected(std::in_place_t, std::initializer_list<U> il, Args&&... args)
      : s_(std::in_place, il, std::forward<Args>(args)...) {}
  template <class... Args>
    requires std::is_constructible_v<E, Args...>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : s_(unexpect, std::forward<Args>(args)...) {}

  // Assigns into a held value, or replaces a held error by a newly built value. Either can happen
  // at run time, so T must be both constructible and assignable from U.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !detail_expected::is_unexpected<std::remove_cvref_t<U>> &&
             std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>)
  expected& operator=(U&& v) {
    if (s_.has)
      s_.val = std::forward<U>(v);
    else
      s_.set_value(std::forward<U>(v));
    return *this;
  }
  // The result is an error whichever state came before; set_error() ends the life of the old
  // member.
  template <class G>
  expected& operator=(const unexpected<G>& e) {
    s_.set_error(e.error());
    return *this;
  }
  template <class G>
  expected& operator=(unexpected<G>&& e) {
    s_.set_error(std::move(e).error());
    return *this;
  }

  // Returns a reference into the storage. It stays good until the value is replaced by another
  // emplace or by an error, or the object goes away.
  template <class... Args>
    requires std::is_constructible_v<T, Args...>
  T& emplace(Args&&... args) {
    s_.set_value(std::forward<Args>(args)...);
    return s_.val;
  }

  // Three moves cover all combinations of states, since move assignment can change state. A
  // moved-from side still has a live member and can be assigned to. When both sides are one
  // object, the middle step does nothing and the last one restores the contents.
  void swap(expected& o) {
    expected tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }
  friend void swap(expected& x, expected& y) { x.swap(y); }

  constexpr bool has_value() const noexcept { return s_.has; }
  // Reports the state and not the value: an expected<bool, E> holding false still tests true.
  constexpr explicit operator bool() const noexcept { return s_.has; }

  // Unchecked, like operator* below: the caller must know that a value is held. value() is the
  // checked way in.
  constexpr const T* operator->() const noexcept { return std::addressof(s_.val); }
  constexpr T* operator->() noexcept { return std::addressof(s_.val); }
  constexpr const T& operator*() const& noexcept { return s_.val; }
  constexpr T& operator*() & noexcept { return s_.val; }
  constexpr const T&& operator*() const&& noexcept { return std::move(s_.val); }
  // Lets the value be moved out with *std::move(r). Afterwards r still reports a value, which is
  // in its moved-from state.
  constexpr T&& operator*() && noexcept { return std::move(s_.val); }

  // On an error it throws bad_expected_access<E> carrying a copy of that error.
  constexpr const T& value() const& {
    if (!s_.has) throw bad_expected_access<E>(s_.unex);
    return s_.val;
  }
  constexpr T& value() & {
    if (!s_.has) throw bad_expected_access<E>(s_.unex);
    return s_.val;
  }
  constexpr const T&& value() const&& {
    if (!s_.has) throw bad_expected_access<E>(s_.unex);
    return std::move(s_.val);
  }
  constexpr T&& value() && {
    // On an rvalue the error is moved into the exception instead of copied.
    if (!s_.has) throw bad_expected_access<E>(std::move(s_.unex));
    return std::move(s_.val);
  }

  // Unchecked: calling it on a success reads a member that is not alive, so test has_value()
  // first.
  constexpr const E& error() const& noexcept { return s_.unex; }
  constexpr E& error() & noexcept { return s_.unex; }
  constexpr const E&& error() const&& noexcept { return std::move(s_.unex); }
  constexpr E&& error() && noexcept { return std::move(s_.unex); }

  // The fallback argument is evaluated by the caller in any case, but it is converted to T only
  // when there is no value. This overload copies the held value; the one for rvalues moves it.
  template <class U>
  constexpr T value_or(U&& v) const& {
    return s_.has ? s_.val : static_cast<T>(std::forward<U>(v));
  }
  template <class U>
  constexpr T value_or(U&& v) && {
    return s_.has ? std::move(s_.val) : static_cast<T>(std::forward<U>(v));
  }
  template <class G = E>
  constexpr E error_or(G&& e) const& {
    return s_.has ? static_cast<E>(std::forward<G>(e)) : s_.unex;
  }

  // The overloads differ just in how they pass this object on. Called on an rvalue, the value or
  // error is moved along the chain; otherwise it is copied or passed by reference. The same holds
  // for the three families below.
  template <class F>
  constexpr auto and_then(F&& f) & { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) const& { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) && { return and_then_impl(std::move(*this), std::forward<F>(f)); }

  template <class F>
  constexpr auto or_else(F&& f) & { return or_else_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto or_else(F&& f) const& { return or_else_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto or_else(F&& f) && { return or_else_impl(std::move(*this), std::forward<F>(f)); }

  template <class F>
  constexpr auto transform(F&& f) & { return transform_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) const& { return transform_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) && { return transform_impl(std::move(*this), std::forward<F>(f)); }

  template <class F>
  constexpr auto transform_error(F&& f) & { return transform_error_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    return transform_error_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    return transform_error_impl(std::move(*this), std::forward<F>(f));
  }

  // Different states are never equal, and equal states compare the live members. A void T2 is
  // ruled out because there would be no value to compare.
  template <class T2, class E2>
    requires(!std::is_void_v<T2>)
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  // An error equals no plain value, whatever the error is. Another expected is excluded here so
  // that it goes to the overload above, which compares states too.
  template <class T2>
    requires(!detail_expected::is_expected<T2>)
  friend constexpr bool operator==(const expected& x, const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    using U = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    static_assert(detail_expected::is_expected<U>, "and_then must return an expected");
    if (self.has_value()) return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    // f is not called on an error. The error is rebuilt inside f's own result type, so the value
    // type may change along the chain while the new error type must accept this E.
    return U(unexpect, std::forward<Self>(self).error());
  }
  template <class Self, class F>
  static constexpr auto or_else_impl(Self&& self, F&& f) {
    using G = std::remove_cvref_t<std::invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
    static_assert(detail_expected::is_expected<G>, "or_else must return an expected");
    // The mirror of and_then: a value passes through without calling f, and f may turn the error
    // into a value or into a different error type.
    if (self.has_value()) return G(std::in_place, *std::forward<Self>(self));
    return std::invoke(std::forward<F>(f), std::forward<Self>(self).error());
  }
  // Wraps what f returns, where and_then expects f to return an expected: a held 4 and a doubling
  // f give an expected holding 8. Only const and volatile are stripped from the result type, so f
  // must not return a reference, which the storage union cannot hold.
  template <class Self, class F>
  static constexpr auto transform_impl(Self&& self, F&& f) {
    using U = std::remove_cv_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    using R = expected<U, E>;
    if (!self.has_value()) return R(unexpect, std::forward<Self>(self).error());
    // A void result cannot be passed on as an argument, so f is called for its effect and an empty
    // success is returned.
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), *std::forward<Self>(self));
      return R();
    } else {
      return R(std::in_place, std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
    }
  }
  // Maps the error and carries the value over unchanged, for instance to turn a low-level error
  // type into the caller's own.
  template <class Self, class F>
  static constexpr auto transform_error_impl(Self&& self, F&& f) {
    using G =
        std::remove_cv_t<std::invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
    using R = expected<T, G>;
    if (self.has_value()) return R(std::in_place, *std::forward<Self>(self));
    return R(unexpect, std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }

  detail_expected::storage<T, E> s_;
};

// Separate because references to void cannot be formed, so the value accessors of the general
// template would not compile. A success here says only that nothing failed.
template <class E>
class expected<void, E> : private detail_expected::ctor_base<void, E>,
                          private detail_expected::assign_base<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  // Not explicit, so a function can report success with return {}.
  constexpr expected() noexcept : s_(std::in_place) {}
  expected(const expected&) = default;
  expected(expected&&) = default;
  expected& operator=(const expected&) = default;
  expected& operator=(expected&&) = default;

  // Starts as a success and switches over if the source failed. It takes the source by const
  // reference, so the error is copied even from an rvalue.
  template <class U, class G>
    requires(std::is_void_v<U> && std::is_constructible_v<E, const G&>)
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const expected<U, G>& o)
      : s_(std::in_place) {
    if (!o.has_value()) s_.set_error(o.error());
  }

  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : s_(unexpect, e.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& e)
      : s_(unexpect, std::move(e).error()) {}

  constexpr explicit expected(std::in_place_t) noexcept : s_(std::in_place) {}
  template <class... Args>
    requires std::is_constructible_v<E, Args...>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : s_(unexpect, std::forward<Args>(args)...) {}

  template <class G>
  expected& operator=(const unexpected<G>& e) {
    s_.set_error(e.error());
    return *this;
  }
  template <class G>
  expected& operator=(unexpected<G>&& e) {
    s_.set_error(std::move(e).error());
    return *this;
  }

  // Drops any held error and leaves a success.
  void emplace() noexcept { s_.set_value(); }

  void swap(expected& o) {
    expected tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }
  friend void swap(expected& x, expected& y) { x.swap(y); }

  constexpr bool has_value() const noexcept { return s_.has; }
  constexpr explicit operator bool() const noexcept { return s_.has; }
  // Does nothing and checks nothing; it lets generic code write *r for void results as well.
  constexpr void operator*() const noexcept {}

  // Returns nothing, so its whole effect is to throw when an error is held.
  constexpr void value() const& {
    if (!s_.has) throw bad_expected_access<E>(s_.unex);
  }
  constexpr void value() && {
    if (!s_.has) throw bad_expected_access<E>(std::move(s_.unex));
  }

  constexpr const E& error() const& noexcept { return s_.unex; }
  constexpr E& error() & noexcept { return s_.unex; }
  constexpr const E&& error() const&& noexcept { return std::move(s_.unex); }
  constexpr E&& error() && noexcept { return std::move(s_.unex); }

  template <class G = E>
  constexpr E error_or(G&& e) const& {
    return s_.has ? static_cast<E>(std::forward<G>(e)) : s_.unex;
  }

  // With no value to pass on, f is called without arguments. On an error f is skipped and the
  // error is copied into the result; the rvalue overload moves it.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    static_assert(detail_expected::is_expected<U>, "and_then must return an expected");
    if (has_value()) return std::invoke(std::forward<F>(f));
    return U(unexpect, error());
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    static_assert(detail_expected::is_expected<U>, "and_then must return an expected");
    if (has_value()) return std::invoke(std::forward<F>(f));
    return U(unexpect, std::move(*this).error());
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    // The default-constructed result stands for success, which works because a default expected
    // holds a value.
    if (has_value()) return G();
    return std::invoke(std::forward<F>(f), error());
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    if (has_value()) return G();
    return std::invoke(std::forward<F>(f), std::move(*this).error());
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cv_t<std::invoke_result_t<F>>;
    using R = expected<U, E>;
    if (!has_value()) return R(unexpect, error());
    // As in the general template, a void f needs its own branch, since its result cannot
    // initialise a value.
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return R();
    } else {
      return R(std::in_place, std::invoke(std::forward<F>(f)));
    }
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cv_t<std::invoke_result_t<F, const E&>>;
    using R = expected<void, G>;
    // A success has no error to map, so f is not called and the new type starts as a success.
    if (has_value()) return R();
    return R(unexpect, std::invoke(std::forward<F>(f), error()));
  }

  template <class T2, class E2>
    requires std::is_void_v<T2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    // Two successes are equal, there being no values to compare. The errors are read only when
    // both sides failed.
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  detail_expected::storage<void, E> s_;
};

}  // namespace zarvo
