/*
 * Answers DNS queries through the nameservers the operating system is set up with, following
 * changes to that list. Each exchange, and each request for the client's address, first goes
 * through one locked step that rereads the list when it is due and keeps one UDP client per
 * server. The query then goes to the clients of the currently listed servers as a batch, or to the
 * configured defaults when there are none. A separate, mutex-guarded list of default nameserver
 * addresses can be read and replaced as a whole.
 */
#include "engine/dns/system_client.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "engine/common/netip/destination.h"
#include "engine/component/resolver/relay.h"
#include "engine/log/log.h"
#include "platform/dnsconfig.h"

namespace zarvo::dns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRefreshAfter = std::chrono::seconds(300);
// Refreshes in a row a server may miss before it is forgotten (dropped at
// the 14th).
constexpr uint32_t kMaxDisableTimes = 12;

std::string JoinAddrs(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

class SystemClient final : public Client, public std::enable_shared_from_this<SystemClient> {
 public:
  // Only the list reader and the clock get defaults; batch and makeUdp are called as given, so the
  // caller has to set them.
  explicit SystemClient(SystemClientOptions o) : o_(std::move(o)) {
    if (!o_.readServers) o_.readServers = [] { return platform::SystemDnsServers(); };
    if (!o_.now) o_.now = [] { return Clock::now(); };
  }

  // Can itself trigger a refresh. Two default servers a and b in use show as
  // "system[defaultNS](a,b)".
  std::string Address() const override {
    auto [clients, err] = GetDnsClients();
    std::string out = "system";
    if (clients.empty() && !o_.defaultNS.empty()) {
      out += "[defaultNS]";
      clients = o_.defaultNS;
    }
    std::vector<std::string> addrs;
    for (const auto& c : clients) addrs.push_back(c->Address());
    return out + "(" + JoinAddrs(addrs) + ")";
  }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    auto [clients, err] = GetDnsClients();
    // The defaults also clear a read error, so a failing system list fails the exchange only when
    // no defaults are set.
    if (clients.empty() && !o_.defaultNS.empty()) {
      clients = o_.defaultNS;
      err.reset();
    }
    if (err) co_return Fail(*err);
    auto batch = o_.batch(ctx, std::move(query), std::move(clients));
    co_return co_await std::move(batch);
  }

 private:
  struct Entry {
    // 0 means listed at the last successful read; otherwise the number of such reads in a row that
    // missed the server. Only entries at 0 are handed out, but the others keep their client in
    // case the server returns.
    uint32_t disableTimes = 0;
    ClientPtr client;
  };

  // Holds mu_ throughout, the reading of the list included: exchanges and
  // Address calls wait for a refresh in progress.
  std::pair<std::vector<ClientPtr>, std::optional<Error>> GetDnsClients() const {
    std::lock_guard lk(mu_);
    const auto now = o_.now();
    if (!flushed_ || now - lastFlush_ > kRefreshAfter) {
      auto listed = o_.readServers();
      if (!listed) {
        // The known servers and the refresh time stay as they were, so queries go on with the old
        // servers and the next call reads again.
        readErr_ = listed.error();
      } else {
        readErr_.reset();
        std::string shown = "[";
        for (size_t i = 0; i < listed->size(); ++i) shown += (i ? " " : "") + (*listed)[i];
        log::Debugln("[DNS] system dns update to %s", shown + "]");
        for (const auto& a : *listed) {
          // A server already known keeps its client instead of getting a new one.
          if (resolver::IsSystemDnsBlacklisted({a}) || clients_.contains(a)) continue;
          auto ip = netip::ParseAddr(a);
          if (!ip) continue;
          std::string hostPort = netip::AddrPort(*ip, 53).ToString();
          clients_[a] = Entry{0, o_.makeUdp(hostPort, "")};
        }
        bool any = false;
        for (auto it = clients_.begin(); it != clients_.end();) {
          if (std::find(listed->begin(), listed->end(), it->first) != listed->end()) {
            it->second.disableTimes = 0;
            any = true;
          } else if (it->second.disableTimes > kMaxDisableTimes) {
            // The 13th miss raises the count from 12 to 13, and the 14th finds 13 above the limit
            // and erases. The iterator comes from erase, so the step at the end of the loop must
            // be skipped.
            it = clients_.erase(it);
            continue;
          } else {
            ++it->second.disableTimes;
          }
          ++it;
        }
        // The time advances only if at least one listed server is known; after an empty or wholly
        // skipped list the next call reads again without waiting 300 seconds.
        if (any) {
          lastFlush_ = now;
          flushed_ = true;
        }
      }
    }
    std::vector<ClientPtr> usable;
    for (const auto& [a, e] : clients_)
      if (e.disableTimes == 0 && e.client) usable.push_back(e.client);
    if (!usable.empty()) return {std::move(usable), std::nullopt};
    // Holds the error of the last read, or nothing if that read succeeded without giving a usable
    // server.
    return {{}, readErr_};
  }

  SystemClientOptions o_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> clients_;
  mutable Clock::time_point lastFlush_{};
  mutable bool flushed_ = false;
  mutable std::optional<Error> readErr_;
};

}  // namespace

ClientPtr NewSystemClient(SystemClientOptions opts) { return std::make_shared<SystemClient>(std::move(opts)); }

namespace {
std::mutex& DefaultsMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& Defaults() {
  static std::vector<std::string> v{"223.5.5.5:53", "119.29.29.29:53"};
  return v;
}
}  // namespace

std::vector<std::string> SystemDefaultNameservers() {
  std::lock_guard lk(DefaultsMu());
  return Defaults();
}

void SetSystemDefaultNameservers(std::vector<std::string> addrs) {
  std::lock_guard lk(DefaultsMu());
  Defaults() = std::move(addrs);
}

// The file is read at each call of the returned function, not here, so later edits to it are seen.
DnsServerReader ResolvConfReader(std::string path) {
  return [path = std::move(path)] { return platform::ReadResolvConf(path); };
}

}  // namespace zarvo::dns
