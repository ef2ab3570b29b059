/*
 * Answers queries through the nameservers that DHCP announces on one interface. An exchange first
 * calls Resolve, which checks the interface address at intervals and starts a background Refresh
 * when the servers are out of date, then passes the query and the client list to the batch option.
 * State is shared under one mutex, and a notifier wakes exchanges that arrived before any servers
 * were known.
 */
#include "engine/dns/dhcp_client.h"

#include <mutex>

#include "engine/common/async/timeout.h"
#include "engine/common/net/notifier.h"
#include "engine/component/dhcp/dhcp.h"
#include "engine/component/iface/iface.h"

namespace zarvo::dns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIfaceCheckEvery = std::chrono::seconds(20);
constexpr auto kServersValidFor = std::chrono::hours(1);
constexpr auto kRefreshLimit = std::chrono::seconds(60);

Result<netip::Prefix> EngineIfaceAddr(const std::string& name) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return Fail(ifc.error());
  return (*ifc)->PickIPv4Addr(netip::Addr());
}

class DhcpClient final : public Client, public std::enable_shared_from_this<DhcpClient> {
 public:
  // Discovery, interface lookup and clock have defaults; batch and makeUdp do not, so the caller
  // must supply them.
  explicit DhcpClient(DhcpClientOptions o) : o_(std::move(o)) {
    if (!o_.discover)
      o_.discover = [](Context ctx, std::string name) { return dhcp::ResolveDNSFromDHCP(std::move(ctx), std::move(name)); };
    if (!o_.ifaceAddr) o_.ifaceAddr = EngineIfaceAddr;
    if (!o_.now) o_.now = [] { return Clock::now(); };
  }

  std::string Address() const override {
    std::lock_guard lk(mu_);
    std::string out;
    if (clients_)
      for (const auto& c : *clients_) {
        if (!out.empty()) out += ",";
        out += c->Address();
      }
    return out;
  }

  void ResetConnection() override {
    // The list is copied so that the clients are reset without mu_ held.
    std::vector<ClientPtr> clients;
    {
      std::lock_guard lk(mu_);
      if (clients_) clients = *clients_;
    }
    for (auto& c : clients) c->ResetConnection();
  }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    auto self = shared_from_this();
    auto clients = co_await Resolve(self, ctx);
    if (!clients) co_return Fail(clients.error());
    auto batch = self->o_.batch(ctx, std::move(query), std::move(*clients));
    co_return co_await std::move(batch);
  }

 private:
  // Whether new servers are needed (and no refresh runs yet); the interface
  // check's error otherwise.
  Result<bool> Invalidate() {
    const auto now = o_.now();
    if (now < ifaceInvalidate_) return false;
    // Moved on before the check, so a failing interface is also looked up only once per 20 s;
    // checkErr_ answers exchanges in between.
    ifaceInvalidate_ = now + kIfaceCheckEvery;
    auto prefix = o_.ifaceAddr(o_.ifaceName);
    if (!prefix) return Fail(prefix.error());
    // The interface is back: a failed check no longer holds exchanges up.
    checkErr_.reset();
    // The servers stay good for an hour unless the address changes. With a first check at 0 s, one
    // at 25 s with the same prefix returns false, while a new prefix asks for a refresh at once.
    if (now < dnsInvalidate_ && *prefix == ifaceAddr_) return false;
    dnsInvalidate_ = now + kServersValidFor;
    ifaceAddr_ = *prefix;
    return !done_;
  }

  static Task<Result<std::vector<ClientPtr>>> Resolve(std::shared_ptr<DhcpClient> self, Context ctx) {
    {
      std::lock_guard lk(self->mu_);
      auto need = self->Invalidate();
      if (!need) {
        self->checkErr_ = need.error();
      } else if (*need) {
        // Set under the same lock as the check, a non-null done_ marks a refresh as running and
        // keeps a second from starting.
        self->done_ = std::make_shared<net::Notifier>();
        async::Spawn(async::Runtime::Default().NextExecutor(), Refresh(self));
      }
    }
    for (;;) {
      std::shared_ptr<net::Notifier> done;
      uint64_t gen = 0;
      {
        std::lock_guard lk(self->mu_);
        if (self->checkErr_) co_return Fail(*self->checkErr_);
        if (self->err_) co_return Fail(*self->err_);
        // Known clients are used even while a refresh runs, so only exchanges without any have to
        // wait.
        if (self->clients_) co_return *self->clients_;
        done = self->done_;
        // Read under mu_, which Refresh must take before it notifies, so gen predates the wake-up
        // waited for below.
        if (done) gen = done->Generation();
      }
      // No clients, no error and no refresh running: waiting would never end, so the list is
      // empty.
      if (!done) co_return std::vector<ClientPtr>{};
      auto wait = WaitDone(done, gen);
      auto w = co_await async::Bind(ctx, std::move(wait));
      if (!w) co_return Fail(w.error());
    }
  }

  static Task<Result<void>> WaitDone(std::shared_ptr<net::Notifier> done, uint64_t gen) {
    co_await done->Wait(gen);
    co_return Result<void>{};
  }

  // Learns the servers anew, not tied to any caller.
  static Task<void> Refresh(std::shared_ptr<DhcpClient> self) {
    // Built on the background context, so a caller that gives up does not cancel the discovery
    // others wait for.
    auto [ctx, cancel] = async::WithTimeout(Context::Background(), kRefreshLimit);
    auto discover = self->o_.discover(ctx, self->o_.ifaceName);
    auto servers = co_await std::move(discover);
    cancel();
    std::optional<std::vector<ClientPtr>> clients;
    if (servers) {
      clients.emplace();
      for (const auto& ip : *servers)
        clients->push_back(self->o_.makeUdp(netip::AddrPort(ip, 53).ToString(), self->o_.ifaceName));
    }
    std::shared_ptr<net::Notifier> done;
    {
      std::lock_guard lk(self->mu_);
      done = std::move(self->done_);
      self->done_ = nullptr;
      // A failed discovery stores nullopt here, dropping the earlier clients along with setting
      // err_.
      self->clients_ = std::move(clients);
      if (servers)
        self->err_.reset();
      else
        self->err_ = servers.error();
    }
    // Notified after the results are published and mu_ is released, since woken exchanges take mu_
    // to read them.
    if (done) done->Notify();
  }

  DhcpClientOptions o_;
  mutable std::mutex mu_;
  Clock::time_point ifaceInvalidate_{};
  Clock::time_point dnsInvalidate_{};
  netip::Prefix ifaceAddr_;
  std::shared_ptr<net::Notifier> done_;
  // Unset until a refresh succeeds; set but empty when DHCP named no servers.
  std::optional<std::vector<ClientPtr>> clients_;
  std::optional<Error> err_;       // of the last refresh
  std::optional<Error> checkErr_;  // of the last interface check
};

}  // namespace

ClientPtr NewDhcpClient(DhcpClientOptions opts) { return std::make_shared<DhcpClient>(std::move(opts)); }

}  // namespace zarvo::dns
