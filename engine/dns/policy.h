// Nameserver policy: names sent to dedicated nameservers. Runs of domain
// entries become one trie each, matcher entries keep their place, and the
// first policy with a non-empty answer decides.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dns/client.h"
#include "engine/dns/config.h"

namespace zarvo::dns {

class DnsPolicy {
 public:
  virtual ~DnsPolicy() = default;
  // The clients for domain (no trailing dot); empty: no match.
  virtual const std::vector<ClientPtr>* Match(std::string_view domain) const = 0;
};
using DnsPolicyPtr = std::shared_ptr<const DnsPolicy>;

// Makes clients for a list of nameservers (the resolver's shared table).
using ClientMaker = std::function<std::vector<ClientPtr>(const std::vector<NameServer>&)>;

std::vector<DnsPolicyPtr> BuildPolicies(const std::vector<Policy>& entries, const ClientMaker& make);

// The clients of the first policy that matches the message's first question
// name; null when none does (or no question, or the root).
const std::vector<ClientPtr>* MatchPolicy(const std::vector<DnsPolicyPtr>& policies, const Msg& m);

}  // namespace zarvo::dns
