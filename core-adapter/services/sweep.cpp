/*
 * Runs a set of service checks as one sweep and collects their items. The sweep first claims its
 * services in a shared table, which cancels a sweep still holding one of them, and then starts one
 * coroutine per service. A coroutine waits for a check slot, runs its checker and, when the item
 * names a node, looks up that node's exit. Items go into a shared board by index, and a counter
 * there tells the runner when to build the outcome. claim() has to come before run(), which
 * indexes the contexts that claim() made.
 */
#include "core-adapter/services/sweep.h"

#include <algorithm>
#include <set>

#include "core-adapter/protocol/api_error.h"
#include "engine/common/async/timeout.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::services {

std::string serviceChecksJSON(const ServiceChecks& c) {
  std::string out = "{\"generation\":" + std::to_string(c.generation) + ",\"routeKey\":";
  value::AppendQuoteJSON(out, c.routeKey);
  out += ",\"items\":[";
  for (size_t i = 0; i < c.items.size(); ++i) {
    if (i) out += ',';
    out += serviceCheckItemJSON(c.items[i]);
  }
  out += ']';
  if (!c.requestId.empty()) {
    out += ",\"requestId\":";
    value::AppendQuoteJSON(out, c.requestId);
  }
  if (c.running) out += ",\"running\":true";
  out += '}';
  return out;
}

// The first unknown name fails the whole selection, and rows gathered before it are dropped. Names
// are compared exactly, so B does not select b.
Result<ServiceTable> selectedServiceCheckers(const std::vector<std::string>& names, const ServiceTable& table) {
  if (names.empty()) return table;
  ServiceTable out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    auto it = std::find_if(table.begin(), table.end(), [&](const ServiceCheckerRow& r) { return r.name == name; });
    if (it == table.end()) return Fail(protocol::NewAPIError("INVALID_SERVICE", "未知的服务检测目标：" + name, false));
    out.push_back(*it);
  }
  return out;
}

std::chrono::milliseconds serviceCheckTimeout(int64_t timeout) {
  if (timeout <= 0) return std::chrono::seconds(10);
  return std::chrono::milliseconds(std::min<int64_t>(timeout, 30000));
}

std::chrono::milliseconds serviceSweepLimit(std::chrono::milliseconds t) {
  // With t at 5 s this gives 30 s; from 10 s upwards the 60 s cap holds.
  return std::min<std::chrono::milliseconds>(6 * t, std::chrono::seconds(60));
}

async::Task<bool> SlotGate::Acquire(async::Context ctx) {
  for (;;) {
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      // Checked before the count, so an ended context takes no slot even when one is free.
      if (ctx.Done()) co_return false;
      if (free_ > 0) {
        --free_;
        co_return true;
      }
      // Read under the mutex that Release takes to raise free_, so a slot freed between this
      // unlock and the wait below still ends the wait.
      gen = freed_.Generation();
    }
    // The lambda is a temporary that dies before the wait is over. Notifier and generation are
    // therefore parameters, which the coroutine frame copies, and not captures.
    auto waiting = async::detail::RaceContext(ctx, [](async::Notifier n, uint64_t g) -> async::Task<void> {
      co_await n.Wait(g);
    }(freed_, gen));
    if (!co_await std::move(waiting)) co_return false;
  }
}

void SlotGate::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.Notify();
}

ServiceClaims::Claimed ServiceClaims::claim(const void* owner, const async::Context& sweep,
                                            const std::vector<std::string>& names, async::CancelFunc cancelSweep) {
  Claimed out;
  std::vector<std::pair<std::string, std::shared_ptr<Claim>>> mine;
  std::vector<async::CancelFunc> children;
  for (const std::string& name : names) {
    auto [child, cancelChild] = async::WithCancel(sweep);
    auto claim = std::make_shared<Claim>();
    // Cancelling one claim ends the whole sweep that holds it, not just this service. A name given
    // twice in one call would find its own first claim in the table and end its own sweep, so
    // names must be free of repeats.
    claim->cancel = [cancelChild = cancelChild, cancelSweep] {
      cancelChild();
      cancelSweep();
    };
    std::function<void()> older;
    {
      std::lock_guard lock(mu_);
      auto& slot = table_[{owner, name}];
      if (slot) older = slot->cancel;
      slot = claim;
    }
    // Contexts end their callbacks on this thread: outside the table's lock.
    if (older) older();
    out.contexts.push_back(child);
    children.push_back(cancelChild);
    mine.emplace_back(name, std::move(claim));
  }
  out.release = [this, owner, mine = std::move(mine), children = std::move(children)] {
    for (const auto& cancel : children) cancel();
    std::lock_guard lock(mu_);
    for (const auto& [name, claim] : mine) {
      auto it = table_.find({owner, name});
      // Compared by pointer: after a newer sweep took the service, the slot holds another Claim
      // and must stay.
      if (it != table_.end() && it->second == claim) table_.erase(it);
    }
  };
  return out;
}

size_t ServiceClaims::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace zarvo::coreadapter::services

namespace zarvo::coreadapter::services {

async::Task<EgressResult> ServiceExitLookups::lookup(async::Context ctx, std::string node) {
  std::shared_ptr<Entry> entry;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = byNode_[node];
    // The first caller for a node makes the entry and runs the query; later ones wait on it.
    // Entries are never removed, so a failed lookup is shared for the life of this object too.
    if (!slot) {
      slot = std::make_shared<Entry>();
      mine = true;
    }
    entry = slot;
  }
  if (!mine) {
    for (;;) {
      uint64_t gen = 0;
      {
        std::lock_guard lock(entry->mu);
        if (entry->done) co_return entry->result;
        gen = entry->ready.Generation();
      }
      if (ctx.Done()) co_return EgressResult{.Status = ""};
      auto waiting = async::detail::RaceContext(ctx, [](async::Notifier n, uint64_t g) -> async::Task<void> {
        co_await n.Wait(g);
      }(entry->ready, gen));
      if (!co_await std::move(waiting)) co_return EgressResult{.Status = ""};
    }
  }
  // Stored and signalled on every way out; a fault leaves the empty result.
  EgressResult result{.Status = ""};
  try {
    auto slot = slots_.Acquire(ctx);
    if (co_await std::move(slot)) {
      queries_.fetch_add(1);
      try {
        auto querying = query_(ctx, node);
        result = co_await std::move(querying);
      } catch (...) {
      }
      // Reached after a query that threw as well, because the inner catch swallows it; otherwise
      // the slot would be lost to the other nodes.
      slots_.Release();
    }
  } catch (...) {
  }
  {
    std::lock_guard lock(entry->mu);
    entry->result = result;
    entry->done = true;
  }
  entry->ready.Notify();
  co_return result;
}

ServiceSweepRunner::ServiceSweepRunner(SweepRun run, ServiceTable selected)
    : run_(std::move(run)), selected_(std::move(selected)) {
  // The deadline runs from construction, so time spent before run() counts against it.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), serviceSweepLimit(run_.timeout));
  sweep_ = ctx;
  cancel_ = cancel;
}

ServiceSweepRunner::~ServiceSweepRunner() {
  if (claimed_.release) claimed_.release();
  cancel_();
}

void ServiceSweepRunner::claim() {
  std::vector<std::string> names;
  for (const auto& row : selected_) names.push_back(row.name);
  claimed_ = run_.gates->claims.claim(run_.owner, sweep_, names, cancel_);
}

namespace {

struct Board {
  std::mutex mu;
  std::vector<ServiceCheckItem> items;
  size_t left = 0;
  async::Notifier finished;
};

async::Task<void> serviceTask(const SweepRun* run, async::Context sweep, async::Context claim, ServiceCheckerRow row,
                              size_t index, std::shared_ptr<Board> board, ServiceExitLookups* exits) {
  auto now = [run] { return run->now ? run->now() : text::Time::Now(); };
  ServiceCheckItem item;
  auto store = [&] {
    std::lock_guard lock(board->mu);
    board->items[index] = item;
  };
  auto slot = run->gates->checks.Acquire(claim);
  if (!co_await std::move(slot)) {
    item.name = row.name;
    item.status = "timeout";
    item.checkedAt = reportTime(now());
    store();
    if (run->progress) run->progress(item);
  } else {
    ServiceEnv env;
    env.ctx = claim;
    env.timeout = run->timeout;
    env.sender = run->sender;
    env.current = run->current;
    env.routes = run->routes;
    auto checking = runServiceCheck(std::move(env), row.name, row.check, run->now);
    item = co_await std::move(checking);
    // Given back before the exit lookup, which has its own slots, so a slow lookup does not hold
    // up other checks.
    run->gates->checks.Release();
    store();
    if (run->progress) run->progress(item);
    bool current = !item.chains.empty();
    if (current && run->current) {
      auto asking = async::Offload(run->current);
      current = co_await std::move(asking);
    }
    if (current && !sweep.Done()) {
      // Uses the sweep's context and the first chain entry: the chain n1, G asks for n1, and
      // services sharing n1 share one query.
      auto looking = exits->lookup(sweep, item.chains.front());
      EgressResult exit = co_await std::move(looking);
      if (exit.Status == "ok") {
        item.ip = exit.IP;
        item.countryCode = exit.CountryCode;
        store();
        if (run->progress) run->progress(item);
      }
    }
  }
  {
    std::lock_guard lock(board->mu);
    --board->left;
  }
  board->finished.Notify();
}

}  // namespace

async::Task<SweepOutcome> ServiceSweepRunner::run() {
  ServiceExitLookups exits(run_.exitQuery);
  auto board = std::make_shared<Board>();
  // Sized before the tasks start, so a task assigns to its own element and the vector never grows
  // under them. run_ and exits are passed as pointers, which holds because this coroutine waits
  // until left is 0.
  board->items.resize(selected_.size());
  board->left = selected_.size();
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  for (size_t i = 0; i < selected_.size(); ++i)
    async::Spawn(ex, serviceTask(&run_, sweep_, claimed_.contexts[i], selected_[i], i, board, &exits));
  for (;;) {
    uint64_t gen = 0;
    {
      std::lock_guard lock(board->mu);
      if (board->left == 0) break;
      gen = board->finished.Generation();
    }
    co_await board->finished.Wait(gen);
  }
  SweepOutcome out;
  out.items = std::move(board->items);
  if (run_.current) {
    auto asking = async::Offload(run_.current);
    out.stale = !co_await std::move(asking);
  }
  for (const auto& c : claimed_.contexts) {
    auto err = c.Err();
    // A deadline alone does not count as reclaimed; a claim by a newer sweep cancels the contexts
    // with another error.
    if (err && !Is(*err, errs::ContextDeadline())) out.reclaimed = true;
  }
  co_return out;
}

}  // namespace zarvo::coreadapter::services

namespace zarvo::coreadapter::services {

void ServiceSweep::progress(const ServiceCheckItem& item) {
  std::lock_guard lock(mu);
  for (ServiceCheckItem& have : result.items)
    if (have.name == item.name) {
      have = item;
      return;
    }
  result.items.push_back(item);
}

ServiceWorkers::~ServiceWorkers() {
  std::vector<Worker> all;
  {
    std::lock_guard lock(mu_);
    all = std::move(workers_);
  }
  for (auto& w : all) w.thread.join();
}

void ServiceWorkers::start(std::function<void()> job) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    // Finished workers are joined as new ones start.
    auto split = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
    std::move(split, workers_.end(), std::back_inserter(finished));
    workers_.erase(split, workers_.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([job = std::move(job), done] {
                                job();
                                done->store(true);
                              }),
                              done});
  }
  for (auto& w : finished) w.thread.join();
}

}  // namespace zarvo::coreadapter::services
