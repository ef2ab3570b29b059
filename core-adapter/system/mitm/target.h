// The hosts that HTTPS debugging may intercept: one entry's normal form and
// the list rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::mitm {

// A host in lower case without a trailing dot, and a port in decimal
// without leading zeros.
struct mitmTarget {
  std::string host;
  std::string port;

  // host:port, the host bracketed when it holds a colon.
  std::string authority() const;
  // The list's form: the host alone for 443, else the authority.
  std::string listForm() const;
  bool operator==(const mitmTarget&) const = default;
  auto operator<=>(const mitmTarget&) const = default;
};

// One entry ("Example.com.", "localhost:8443"); nullopt when it is refused.
std::optional<mitmTarget> parseMitmTarget(std::string_view entry);

// The most hosts a list holds.
inline constexpr size_t kMaxMitmHosts = 64;

// The list in normal form, duplicates dropped (the first one stays).
// MITM_HOSTS_LIMIT or MITM_INVALID_HOST.
Result<std::vector<std::string>> mitmHosts(const std::vector<std::string>& entries);

}  // namespace zarvo::coreadapter::mitm
