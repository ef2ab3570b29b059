#include "engine/listener/config/config.h"

#include <mutex>

#include "engine/common/netip/netip.h"
#include "engine/common/text/format.h"

namespace zarvo::lconfig {

namespace {

class Store final : public AuthStore {
 public:
  explicit Store(auth::AuthenticatorPtr a) : a_(std::move(a)) {}
  auth::AuthenticatorPtr Authenticator() const override { return a_.load(); }
  void SetAuthenticator(auth::AuthenticatorPtr a) override { a_.store(std::move(a)); }

 private:
  std::atomic<auth::AuthenticatorPtr> a_;
};

class NilStore final : public AuthStore {
 public:
  auth::AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(auth::AuthenticatorPtr) override {}
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

AuthStorePtr NewAuthStore(auth::AuthenticatorPtr a) { return std::make_shared<Store>(std::move(a)); }

const AuthStorePtr& DefaultAuthStore() {
  static const AuthStorePtr s = NewAuthStore(nullptr);
  return s;
}

const AuthStorePtr& NilAuthStore() {
  static const AuthStorePtr s = std::make_shared<NilStore>();
  return s;
}

Result<Tunnel> ParseTunnelShort(std::string_view text) {
  auto parts = Split(text, ',');
  for (auto& p : parts) p = Trim(p);
  if (parts.size() != 3 && parts.size() != 4)
    return Fail(Error(text::Sprintf("invalid tunnel config %s", text)));
  Tunnel t;
  for (auto n : Split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Fail(Error(text::Sprintf("invalid tunnel network %s", n)));
    t.Network.emplace_back(n);
  }
  for (size_t i : {size_t(1), size_t(2)})
    if (!netip::SplitHostPort(parts[i]))
      return Fail(Error(text::Sprintf("invalid tunnel target or address %s", parts[i])));
  t.Address = std::string(parts[1]);
  t.Target = std::string(parts[2]);
  if (parts.size() == 4) t.Proxy = std::string(parts[3]);
  return t;
}

}  // namespace zarvo::lconfig
