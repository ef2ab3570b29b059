#include "engine/component/auth/auth.h"

#include <algorithm>

namespace zarvo::auth {

namespace {

class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  std::vector<std::string> Users() const override { return usernames_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(user);
    // An unknown user still costs a comparison, so the answer time does not
    // tell which names exist.
    static const std::string dummy(32, '\0');
    bool ok = ConstantTimeEqual(it == storage_.end() ? dummy : it->second, pass);
    return it != storage_.end() && ok;
  }

 private:
  std::map<std::string, std::string, std::less<>> storage_;
  std::vector<std::string> usernames_;
};

class alwaysValid final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

AuthenticatorPtr AlwaysValid() {
  static const AuthenticatorPtr v = std::make_shared<alwaysValid>();
  return v;
}

}  // namespace zarvo::auth
