#include <string>
#include <tuple>

#include "core-adapter/engine.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/snapshot/connection_page.h"
#include "core-adapter/snapshot/widget.h"
#include "engine/common/text/time.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

Result<protocol::RawJSON> Engine::connectionPageLocked(std::string_view payload) {
  const std::string sampled = text::FormatRFC3339Nano(text::Time::Now().UTC());
  auto query = snapshot::decodeConnectionQuery(payload);
  if (!query) return Fail(query.error());
  statistic::Manager* live = state_ == runtime::CoreState::Running ? &statistic::DefaultManager() : nullptr;
  snapshot::ConnectionPage page = snapshot::connectionPage(*query, live, request_history_->trackers());
  page.instance_id = instance_id_;
  page.sampled_at = sampled;
  return protocol::RawJSON{snapshot::ConnectionPageJSON(page)};
}

Result<protocol::RawJSON> Engine::closeConnectionLocked(std::string_view payload) {
  auto id = snapshot::decodeCloseConnection(payload, instance_id_);
  if (!id) return Fail(id.error());
  if (state_ == runtime::CoreState::Running) {
    if (auto tracker = statistic::DefaultManager().Get(*id)) {
      // Recorded first, so the flow is listed under "closed" once it ends.
      request_history_->observe(tracker->Info());
      // A tracker's close cannot fail: it leaves the manager, then closes
      // its connection once.
      tracker->Close();
    }
  }
  return protocol::RawJSON{R"({"closed":true})"};
}

Result<protocol::RawJSON> Engine::widgetSnapshotLocked(std::string_view payload) {
  auto group = snapshot::decodeWidgetGroup(payload);
  if (!group) return Fail(group.error());
  const bool running = state_ == runtime::CoreState::Running;
  snapshot::WidgetInputs in;
  runtime::ProxyMembersPtr all;
  if (running) {
    std::tie(in.up, in.down) = statistic::DefaultManager().Now();
    all = runtime::allProxies();
    in.table = all.get();
    in.ruleTarget = [this]() -> std::string {
      if (!current_) return "";
      auto rules = tunnel::Default()->Rules();
      return rules ? snapshot::widgetRuleTarget(*rules) : "";
    };
  }
  return protocol::RawJSON{
      snapshot::WidgetSnapshotJSON(snapshot::widgetSnapshot(*group, running, mode_, in))};
}

protocol::RawJSON Engine::requestRecordsJSON() const {
  std::string out = "[";
  for (const auto& r : request_history_->records()) {
    if (out.size() > 1) out += ',';
    snapshot::AppendConnectionRecordJSON(out, r);
  }
  return protocol::RawJSON{out + "]"};
}

}  // namespace zarvo::coreadapter
