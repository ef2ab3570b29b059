#include "engine/dns/policy.h"

#include <optional>

#include "engine/component/trie/trie.h"
#include "engine/dns/cache.h"
#include "engine/log/log.h"

namespace zarvo::dns {

namespace {

using Clients = std::vector<ClientPtr>;

class TriePolicy final : public DnsPolicy {
 public:
  explicit TriePolicy(trie::DomainTrie<Clients> t) : t_(std::move(t)) {}
  const Clients* Match(std::string_view domain) const override {
    const auto* n = t_.Search(domain);
    if (!n || !n->Inited()) return nullptr;
    return &n->Data();
  }

 private:
  trie::DomainTrie<Clients> t_;
};

class MatcherPolicy final : public DnsPolicy {
 public:
  MatcherPolicy(constant::DomainMatcherPtr m, Clients c) : m_(std::move(m)), c_(std::move(c)) {}
  const Clients* Match(std::string_view domain) const override {
    return m_->MatchDomain(domain) ? &c_ : nullptr;
  }

 private:
  constant::DomainMatcherPtr m_;
  Clients c_;
};

}  // namespace

std::vector<DnsPolicyPtr> BuildPolicies(const std::vector<Policy>& entries, const ClientMaker& make) {
  std::vector<DnsPolicyPtr> out;
  std::optional<trie::DomainTrie<Clients>> pending;
  auto flush = [&] {
    if (!pending) return;
    pending->Optimize();
    out.push_back(std::make_shared<TriePolicy>(std::move(*pending)));
    pending.reset();
  };
  for (const auto& e : entries) {
    if (!e.Matcher) {
      if (!pending) pending.emplace();
      auto clients = make(e.NameServers);
      if (auto ok = pending->Insert(e.Domain, std::move(clients)); !ok)
        log::Warnln("[DNS] skip invalid nameserver policy: %s", ok.error().Text());
      continue;
    }
    auto clients = make(e.NameServers);
    flush();
    out.push_back(std::make_shared<MatcherPolicy>(e.Matcher, std::move(clients)));
  }
  flush();
  return out;
}

const std::vector<ClientPtr>* MatchPolicy(const std::vector<DnsPolicyPtr>& policies, const Msg& m) {
  if (policies.empty() || m.question.empty()) return nullptr;
  std::string_view name = TrimDots(m.question[0].name);
  if (name.empty()) return nullptr;
  for (const auto& p : policies)
    if (const auto* c = p->Match(name); c && !c->empty()) return c;
  return nullptr;
}

}  // namespace zarvo::dns
