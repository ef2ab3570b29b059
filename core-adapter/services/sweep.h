// The pieces of a service-check sweep: which services a request selects,
// the per-check time, the claim table (a newer sweep of a service cancels
// the older sweep as a whole), the slot gates and the reply record.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core-adapter/services/checkers.h"
#include "core-adapter/services/egress.h"
#include "core-adapter/services/egress_lookup.h"
#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"

namespace zarvo::coreadapter::services {

struct ServiceChecks {
  uint64_t generation = 0;
  std::string routeKey;
  std::vector<ServiceCheckItem> items;
  std::string requestId;
  bool running = false;
};
// Keys in the record's order; items always written, requestId and running
// only when set.
std::string serviceChecksJSON(const ServiceChecks& c);

// The table's rows for names: all of them in order when names is empty,
// else in request order with a repeat kept at its first place; an unknown
// name is "INVALID_SERVICE".
Result<ServiceTable> selectedServiceCheckers(const std::vector<std::string>& names, const ServiceTable& table);

// 10 s, or a positive timeout (milliseconds) up to 30 s.
std::chrono::milliseconds serviceCheckTimeout(int64_t timeout);
// min(6 t, 60 s).
std::chrono::milliseconds serviceSweepLimit(std::chrono::milliseconds t);

// A gate of n slots; a waiter gives up when its context ends.
class SlotGate {
 public:
  explicit SlotGate(size_t n) : free_(n) {}
  // True with a slot taken, false when ctx ended first.
  async::Task<bool> Acquire(async::Context ctx);
  void Release();

 private:
  std::mutex mu_;
  size_t free_;
  async::Notifier freed_;
};

// The services under test per owner (an engine), each with the cancel
// action of the sweep that holds it.
class ServiceClaims {
 public:
  struct Claimed {
    // One context per service, in order, children of the sweep context.
    std::vector<async::Context> contexts;
    // Removes this sweep's claims only (a newer claim stays).
    std::function<void()> release;
  };
  Claimed claim(const void* owner, const async::Context& sweep, const std::vector<std::string>& names,
                async::CancelFunc cancelSweep);
  size_t size() const;

 private:
  struct Claim {
    std::function<void()> cancel;
  };
  mutable std::mutex mu_;
  std::map<std::pair<const void*, std::string>, std::shared_ptr<Claim>> table_;
};

// What sweeps share across the process: the claims and the gate of the
// checkers that run at once.
struct ServiceGates {
  ServiceClaims claims;
  SlotGate checks{4};
};

// The record of the asynchronous sweep: generation, route key and request
// id fixed at creation; items, running and err change under mu.
struct ServiceSweep {
  std::mutex mu;
  ServiceChecks result;
  std::optional<Error> err;
  // Replaces the item of the same name, or appends it.
  void progress(const ServiceCheckItem& item);
};

struct ServiceTestOptions {
  ServiceTable checkers;  // empty: the endpoint table's services
  ProbeSender sender;     // empty: real probes
  std::string egressEndpoint;  // empty: the trace endpoint of the table
  std::function<void(const ServiceCheckItem&)> progress;
  std::shared_ptr<ServiceSweep> sweep;
  NowFunc now;
};

// Background sweeps, joined when the owner goes.
class ServiceWorkers {
 public:
  ~ServiceWorkers();
  void start(std::function<void()> job);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

// A sweep's exit queries: one per node, waiters share it; at most 4 at once.
class ServiceExitLookups {
 public:
  // The query itself: the node's exit through the trace endpoint; an empty
  // result (no status) when the node is not known.
  using Query = std::function<async::Task<EgressResult>(async::Context, std::string node)>;
  explicit ServiceExitLookups(Query query) : query_(std::move(query)) {}

  async::Task<EgressResult> lookup(async::Context ctx, std::string node);
  size_t queries() const { return queries_.load(); }

 private:
  struct Entry {
    std::mutex mu;
    bool done = false;
    EgressResult result;
    async::Notifier ready;
  };
  Query query_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> byNode_;
  SlotGate slots_{4};
  std::atomic<size_t> queries_{0};
};

// What one sweep needs besides its services.
struct SweepRun {
  const void* owner = nullptr;
  ServiceGates* gates = nullptr;
  std::chrono::milliseconds timeout{10000};
  ProbeSender sender;
  ProbeRoutes routes;
  std::function<bool()> current;
  ServiceExitLookups::Query exitQuery;
  std::function<void(const ServiceCheckItem&)> progress;
  NowFunc now;
};

struct SweepOutcome {
  std::vector<ServiceCheckItem> items;
  bool stale = false;       // the route changed while it ran
  bool reclaimed = false;   // a newer sweep claimed one of its services
};

// Claims the services (under the caller's lock when it has one), then runs
// the checks behind the gates; the claims are released on every way out.
class ServiceSweepRunner {
 public:
  ServiceSweepRunner(SweepRun run, ServiceTable selected);
  ~ServiceSweepRunner();
  // Step one, with the caller's lock held.
  void claim();
  async::Task<SweepOutcome> run();

 private:
  SweepRun run_;
  ServiceTable selected_;
  async::Context sweep_ = async::Context::Background();
  async::CancelFunc cancel_;
  ServiceClaims::Claimed claimed_;
};

}  // namespace zarvo::coreadapter::services
