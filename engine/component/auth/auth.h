// The user-name and password check of the engine's inbounds (SOCKS4 and
// SOCKS5 servers, HTTP, mixed). The answer takes the same time for a known
// and an unknown user.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::vector<std::string> Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Nothing for an empty list. A name given twice keeps its later password and
// is listed twice by Users.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every user name and password (the SOCKS5 handshake uses it when a
// client insists on the password method and the inbound has no users).
AuthenticatorPtr AlwaysValid();

// Equal contents, in time that does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zarvo::auth
