// What the web windows' Win32 forms need around COM: an owning interface
// pointer, handlers made from functions, the runtime's strings as UTF-8,
// and the interface version queries.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/windows/web/win32/webview2.h"

namespace zarvo::webwindows::win32 {

// Holds one reference to a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  Com(std::nullptr_t) {}
  // Takes a new reference to `p`.
  static Com Share(T* p) {
    if (p) p->AddRef();
    return Com(p, 0);
  }
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // The slot an out-parameter fills (whatever was held is let go first).
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The interface `U` of the same object, none when it lacks it.
  template <class U>
  Com<U> As() const {
    Com<U> out;
    if (p_) p_->QueryInterface(U::iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  Com(T* p, int) : p_(p) {}
  T* p_ = nullptr;
};

// A handler of the runtime made from a function. It answers IUnknown only:
// the runtime calls the interface it was handed.
template <class... Args>
class Callback final : public wv2::Handler<Args...> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// A new handler of type `H` (one of wv2's Handler<...>) running `fn`; the
// caller's reference is the returned one.
template <class H>
struct MakeHandlerOf;
template <class... Args>
struct MakeHandlerOf<wv2::Handler<Args...>> {
  template <class F>
  static Com<wv2::Handler<Args...>> Make(F&& fn) {
    Com<wv2::Handler<Args...>> out;
    *out.put() = new Callback<Args...>(std::function<HRESULT(Args...)>(std::forward<F>(fn)));
    return out;
  }
};
template <class H, class F>
Com<H> MakeHandler(F&& fn) {
  return MakeHandlerOf<H>::Make(std::forward<F>(fn));
}

// UTF-8 and the system's UTF-16 (an invalid UTF-8 text becomes empty).
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
// A string the runtime allocated (CoTaskMemAlloc), freed here; empty when
// the call failed or gave none. `s` is read by reference, so a call in the
// same expression, `TakeString(x->get_Uri(&s), s)`, has filled it.
std::string TakeString(HRESULT hr, LPWSTR& s);

}  // namespace zarvo::webwindows::win32
