// The engine's hosts table: names (wildcard patterns included) mapped to
// addresses or to another name (an alias). One table is installed as a whole
// by the configuration apply and never changed afterwards; Search hands out
// copies.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/component/trie/trie.h"

namespace zarvo::resolver {

// One entry: an alias (IsDomain, Domain set) or a list of addresses, stored
// unmapped (a zone kept), in configuration order with duplicates.
struct HostValue {
  bool IsDomain = false;
  std::vector<netip::Addr> IPs;
  std::string Domain;

  // One of the addresses, picked uniformly at random; an alias fails with
  // "value type is error".
  Result<netip::Addr> RandIP() const;
  bool operator==(const HostValue&) const = default;
};

// One text: an address, else an alias; more texts: addresses only.
Result<HostValue> NewHostValue(const std::vector<std::string>& texts);
// An alias entry for a name of at least two labels (outer dots dropped).
Result<HostValue> NewHostValueByDomain(std::string_view text);

struct SearchResult {
  std::optional<HostValue> value;
  bool found = false;
};

class Hosts {
 public:
  Hosts() = default;
  // Takes a filled trie; it is compacted here and only searched afterwards.
  explicit Hosts(trie::DomainTrie<HostValue> trie);

  // wantAlias false: aliases are followed to an address entry (found), a
  // chain ending at a missing name or coming back to an entry already seen
  // is not found; names missing from the table may then be answered by the
  // system hosts file (while enabled). wantAlias true: only an alias entry
  // counts as found, and it is not followed.
  SearchResult Search(std::string_view name, bool wantAlias) const;

 private:
  trie::DomainTrie<HostValue> trie_;
};
using HostsPtr = std::shared_ptr<const Hosts>;

class HostsSlot {
 public:
  HostsSlot() : p_(std::make_shared<const Hosts>()) {}
  // Never empty: storing none installs an empty table.
  HostsPtr Load() const { return p_.load(); }
  void Store(HostsPtr h) { p_.store(h ? std::move(h) : std::make_shared<const Hosts>()); }

 private:
  std::atomic<std::shared_ptr<const Hosts>> p_;
};

HostsSlot& EngineHosts();

// The DNS setting "use-system-hosts".
void SetSystemHostsEnabled(bool on);
bool SystemHostsEnabled();
// DISABLE_SYSTEM_HOSTS from the environment, read once at first use.
bool SystemHostsDisabled();
// Reads the environment variable's text as a boolean the way the engine's
// other switches do ("1", "t", "T", "TRUE", "true", "True").
bool ParseEnvBool(const char* value);

}  // namespace zarvo::resolver
