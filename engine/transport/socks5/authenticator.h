// The user check of the SOCKS handshakes: an inbound hands its authenticator
// (or none) to the server side, which asks it to verify what the client sent.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::socks5 {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};

using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Accepts every user name and password; the server side uses it when a
// client offers only the user name and password method to an inbound
// without users, so that the sub-negotiation still runs.
const AuthenticatorPtr& AlwaysValid();

// Compares two secrets in time that depends only on their lengths, so a
// peer cannot learn a password byte by byte from response times.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A fixed list of users; a name given twice keeps its later password.
class UserListAuthenticator final : public Authenticator {
 public:
  explicit UserListAuthenticator(std::vector<std::pair<std::string, std::string>> users);
  bool Verify(std::string_view user, std::string_view pass) const override;
  std::vector<std::string> Users() const override { return names_; }

 private:
  std::map<std::string, std::string, std::less<>> storage_;
  std::vector<std::string> names_;
};

}  // namespace zarvo::socks5
