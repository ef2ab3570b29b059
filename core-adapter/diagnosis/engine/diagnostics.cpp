// diagnostics.get: what the core was built as, its state, and a self-check
// through its own local HTTP proxy, run outside the main lock.
#include "core-adapter/diagnosis/self_check.h"
#include "core-adapter/engine.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/services/probe/endpoints.h"
#include "core-adapter/snapshot/snapshot.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter {

Result<protocol::RawJSON> Engine::diagnostics() {
  runtime::CoreState state;
  uint64_t generation = 0;
  std::string last_error;
  int64_t port = 0;
  bool tun = false;
  std::shared_ptr<const probe::ServiceEndpoints> ends;
  {
    std::lock_guard lock(mu_);
    if (data_dir_.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化", false));
    state = state_;
    generation = generation_;
    last_error = last_error_;
    port = port_;
    if (port == 0 && current_ && current_->General) port = current_->General->Inbound.Port;
    tun = tunActiveLocked();
    ends = service_endpoints_ ? service_endpoints_ : std::make_shared<const probe::ServiceEndpoints>();
  }
  const std::vector<diagnosis::serviceTarget> targets = {
      {"Google", ends->URL("googleWeb", "/generate_204")},
      {"GitHub", ends->URL("githubWeb", "/")},
      {"YouTube", ends->URL("youtubeWeb", "/generate_204")},
  };
  std::vector<diagnosis::ServiceResult> results;
  if (state == runtime::CoreState::Running && port > 0 && port <= 65535) {
    results = diagnosis::probeServices(static_cast<uint16_t>(port), targets);
  } else {
    const bool running = state == runtime::CoreState::Running;
    for (const auto& t : targets)
      results.push_back({.name = t.name,
                         .status = running ? "error" : "not_connected",
                         .message = running ? "Mixed 与 HTTP 监听均已禁用，未进行本地 HTTP 代理检测" : "内核未连接"});
  }
  {
    std::lock_guard lock(mu_);
    if (generation_ != generation || state_ != state) {
      generation = generation_;
      state = state_;
      for (auto& r : results) {
        r.status = "not_connected";
        r.delay.reset();
        r.message = "内核运行状态已改变，请重新检测";
      }
    }
  }
  const std::string log_error = log_->logFileError();

  const diagnosis::BuildInfo build = diagnosis::buildInfo();
  std::string out;
  snapshot::detail::ObjectWriter w(out);
  w.String("platform", build.platform);
  w.String("arch", build.arch);
  w.String("compiler", build.compiler);
  w.String("coreVersion", snapshot::kCoreVersion);
  w.String("coreCommit", build.commit);
  w.String("state", runtime::CoreStateText(state));
  w.Raw("generation", std::to_string(generation));
  w.Int("port", port);
  w.Bool("tun", tun);
  w.String("lastError", last_error);
  w.Key("services");
  out += '[';
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) out += ',';
    diagnosis::appendJSON(out, results[i]);
  }
  out += ']';
  w.String("logFileError", log_error);
  w.End();
  return protocol::RawJSON{std::move(out)};
}

}  // namespace zarvo::coreadapter
