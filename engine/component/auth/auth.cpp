#include "engine/component/auth/auth.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace zarvo::auth {

namespace {

// Credentials are compared as SHA-256 digests: fixed-size comparisons whose
// time depends neither on where two texts differ nor on the stored lengths.
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sum(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

bool Same(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      entries_.push_back({Sum(u.User), Sum(u.Pass)});
      usernames_.push_back(u.User);
    }
  }
  std::vector<std::string> Users() const override { return usernames_; }

  // Every entry is looked at and one password comparison is made whether
  // the user exists or not (an unknown user is compared against a dummy
  // credential), so the answer time does not tell which names exist. A
  // name given twice matches its later entry.
  bool Verify(std::string_view user, std::string_view pass) const override {
    Digest u = Sum(user), p = Sum(pass);
    Digest want{};  // the dummy: no password hashes to all zeros
    unsigned char found = 0;
    for (const auto& e : entries_) {
      unsigned char match = static_cast<unsigned char>(Same(e.user, u));
      auto mask = static_cast<unsigned char>(0u - match);
      for (size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<unsigned char>((e.pass[i] & mask) | (want[i] & ~mask));
      found = static_cast<unsigned char>(found | match);
    }
    unsigned char ok = static_cast<unsigned char>(Same(want, p));
    return (found & ok) != 0;
  }

 private:
  struct Entry {
    Digest user, pass;
  };
  std::vector<Entry> entries_;
  std::vector<std::string> usernames_;
};

class alwaysValid final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) { return Same(Sum(a), Sum(b)); }

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

AuthenticatorPtr AlwaysValid() {
  static const AuthenticatorPtr v = std::make_shared<alwaysValid>();
  return v;
}

}  // namespace zarvo::auth
