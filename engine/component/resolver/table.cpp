/*
 * Builds hosts entries from texts and answers name lookups from a table of them. NewHostValue
 * turns a list of texts into an entry, for answers of the system hosts file as well as for table
 * entries. A Hosts compacts its trie once on construction, and Search only reads it after that. A
 * lookup that follows aliases may go on to the system hosts file, gated by a setting and an
 * environment switch.
 */
#include "engine/component/resolver/table.h"

#include <cstdlib>
#include <random>

#include "engine/component/resolver/hosts/hosts.h"

namespace zarvo::resolver {

namespace {

std::atomic<bool> system_hosts_enabled{false};

// n must be at least 1, since n - 1 wraps at 0; RandIP rules out an empty list first. Each thread
// has its own generator, so no lock is needed.
size_t PickIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

Result<netip::Addr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail(Error("value type is error"));
  return IPs[PickIndex(IPs.size())];
}

Result<HostValue> NewHostValueByDomain(std::string_view text) {
  // Outer dots go first: "..a.b." becomes "a.b", while "localhost." has no dot left inside and is
  // refused.
  size_t b = text.find_first_not_of('.');
  if (b == std::string_view::npos) return Fail(Error("invalid domain"));
  size_t e = text.find_last_not_of('.');
  std::string_view trimmed = text.substr(b, e - b + 1);
  if (trimmed.find('.') == std::string_view::npos) return Fail(Error("invalid domain"));
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::string(trimmed);
  return v;
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Fail(Error("value is empty"));
  HostValue v;
  if (texts.size() == 1) {
    auto ip = netip::ParseAddr(texts[0]);
    if (!ip) return NewHostValueByDomain(texts[0]);
    v.IPs.push_back(ip->Unmap());
    return v;
  }
  for (const auto& t : texts) {
    auto ip = netip::ParseAddr(t);
    // One text that is no address fails the whole entry; an alias is possible only as a single
    // text.
    if (!ip) return Fail(ip.error());
    v.IPs.push_back(ip->Unmap());
  }
  if (v.IPs.empty()) return Fail(Error("ip list is empty"));
  return v;
}

Hosts::Hosts(trie::DomainTrie<HostValue> trie) : trie_(std::move(trie)) { trie_.Optimize(); }

SearchResult Hosts::Search(std::string_view name, bool wantAlias) const {
  if (const auto* node = trie_.Search(name)) {
    HostValue v = node->Data();
    if (wantAlias) {
      const bool alias = v.IsDomain;
      return {std::move(v), alias};
    }
    // Wildcard keys can close a loop the configuration's cycle check cannot
    // see; an entry met twice ends the walk as not found.
    std::vector<const void*> seen{node};
    while (v.IsDomain) {
      const auto* next = trie_.Search(v.Domain);
      // A broken or looping chain still hands back the last alias reached, with found false.
      if (!next) return {std::move(v), false};
      for (const void* s : seen)
        if (s == next) return {std::move(v), false};
      seen.push_back(next);
      v = next->Data();
    }
    return {std::move(v), true};
  }
  if (!wantAlias && !SystemHostsDisabled() && SystemHostsEnabled()) {
    auto answer = hosts::LookupStaticHost(name);
    // A name without addresses makes NewHostValue fail, which falls through to the empty result.
    if (auto v = NewHostValue(answer.addrs)) return {std::move(*v), true};
  }
  return {};
}

HostsSlot& EngineHosts() {
  static HostsSlot s;
  return s;
}

void SetSystemHostsEnabled(bool on) { system_hosts_enabled.store(on); }
bool SystemHostsEnabled() { return system_hosts_enabled.load(); }

bool ParseEnvBool(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

bool SystemHostsDisabled() {
  static const bool disabled = ParseEnvBool(std::getenv("DISABLE_SYSTEM_HOSTS"));
  return disabled;
}

}  // namespace zarvo::resolver
