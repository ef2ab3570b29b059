#include "apps/windows/core_routing.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "apps/windows/envelope.h"
#include "apps/windows/json_splice.h"
#include "apps/windows/legacy.h"

namespace zarvo::desktop {

namespace {

constexpr std::string_view kHostKeys[] = {"tun", "tunRequiresAuthorization", "openLogsFolder", "backgroundImage"};

bool HostKey(std::string_view k) {
  for (auto h : kHostKeys)
    if (h == k) return true;
  return false;
}

// A member of `payload` read as a boolean, false when absent; another type
// is the object model's failure.
bool BoolMember(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return false;
  if (!it->is_boolean()) throw ModelError();
  return it->get<bool>();
}

}  // namespace

std::string NoTunHandover::ElevateTun(std::string_view, bool&) {
  return ErrorReply("ELEVATION_FAILED", text::kElevationRequestFailed);
}

std::string NoTunHandover::ResolvePendingElevation(bool, bool& pending) {
  pending = false;
  return {};
}

bool CoreRouter::StateChanging(std::string_view m) {
  return m == "core.start" || m == "core.stop" || m == "core.systemProxy" || m == "core.tun" || m == "core.lan" ||
         m == "core.desktopResume" || m == "mitm.set";
}

std::string CoreRouter::DesktopExitingReply() { return ErrorReply("DESKTOP_EXITING", text::kDesktopExiting); }

std::string CoreRouter::CoreCall(std::string_view method, std::string_view payload_text) {
  bool tun_on = false, allow_elevation = false;
  if (method == "core.tun") {
    auto payload = ValidUtf8(payload_text) ? nlohmann::json::parse(payload_text)
                                           : nlohmann::json::parse(ReplaceInvalidUtf8(payload_text));
    if (!payload.is_object()) throw ModelError();
    tun_on = BoolMember(payload, "enabled");
    allow_elevation = BoolMember(payload, "allowElevation");
  }
  const bool state_changing = StateChanging(method);
  if (exiting_.load() != 0) return DesktopExitingReply();
  std::shared_lock<std::shared_mutex> gate;
  if (state_changing) gate = std::shared_lock(exit_gate_);
  // Tested again inside the gate: a call either ends before the exit goes on
  // or is refused.
  if (exiting_.load() != 0) return DesktopExitingReply();
  const bool stopping = method == "core.stop";
  return RunUnderCoreLock(
      tun_on, [&] { return InnerCall(method, payload_text, state_changing, tun_on, allow_elevation); },
      [&]() -> std::string {
        if (!state_changing && exiting_.load() != 0) return DesktopExitingReply();
        return handover_.ResolvePendingElevation(stopping, pending_);
      });
}

std::string CoreRouter::InnerCall(std::string_view method, std::string_view payload_text, bool state_changing,
                                  bool tun_on, bool allow_elevation) {
  if (!state_changing && exiting_.load() != 0) return DesktopExitingReply();
  if (tun_on) {
    std::string snap = client_.CoreRequest("core.snapshot", "{}", true, true);
    auto j = nlohmann::json::parse(snap);
    auto ok = j.find("ok");
    if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return snap;
    const auto& caps = j.at("data").at("capabilities");
    bool core_tun = caps.contains("tun") && caps.at("tun").get<bool>();
    if (core_tun) return MergeHostCapabilities(client_.CoreRequest(method, payload_text, true, true));
    if (allow_elevation) return MergeHostCapabilities(handover_.ElevateTun(payload_text, pending_));
    return ErrorReply("TUN_AUTHORIZATION_REQUIRED", text::kTunAuthorization);
  }
  const bool start = method != "updates.progress";
  return MergeHostCapabilities(client_.CoreRequest(method, payload_text, start, state_changing));
}

std::string CoreRouter::SettlePendingHandoff(const std::function<std::string()>& settle) {
  if (!pending_) return {};
  std::string r = settle();
  if (!r.empty()) return r;
  if (pending_) throw std::logic_error("pending core handoff was not resolved");
  return {};
}

std::string CoreRouter::RunUnderCoreLock(bool exclusive, const std::function<std::string()>& call,
                                         const std::function<std::string()>& settle) {
  if (exclusive) {
    std::unique_lock lock(core_lock_);
    std::string r = SettlePendingHandoff(settle);
    if (!r.empty()) return r;
    return call();
  }
  std::shared_lock lock(core_lock_);
  while (pending_) {
    lock.unlock();
    {
      std::unique_lock ex(core_lock_);
      std::string r = SettlePendingHandoff(settle);
      if (!r.empty()) return r;
    }
    lock.lock();
  }
  return call();
}

bool CoreRouter::PendingHandoverForTest() {
  std::shared_lock lock(core_lock_);
  return pending_;
}

std::string CoreRouter::MergeHostCapabilities(std::string_view whole) {
  if (whole.size() < 14 || whole.find("\"capabilities\"") == std::string_view::npos) return std::string(whole);
  // The JSON text ends at a NUL byte, as the parser reads it.
  const std::string_view reply = whole.substr(0, whole.find('\0'));
  if (!ValidJson(reply)) {
    auto raised = nlohmann::json::parse(reply);  // raises the parser's error
    (void)raised;
    throw ModelError();
  }
  size_t top_at = SkipSpace(reply, reply.starts_with("\xef\xbb\xbf") ? 3 : 0);
  if (reply[top_at] != '{') throw ModelError();
  auto top = ObjectMembers(reply, top_at);
  const JsonMember* ok = FindLast(top, "ok");
  const JsonMember* data = FindLast(top, "data");
  auto value = [&](const JsonMember* m) { return reply.substr(m->value_begin, m->value_end - m->value_begin); };
  if (!ok || value(ok) != "true" || !data || reply[data->value_begin] != '{') return std::string(whole);
  auto dm = ObjectMembers(reply, data->value_begin);
  const JsonMember* caps = FindLast(dm, "capabilities");
  if (!FindLast(dm, "state") || !caps || reply[caps->value_begin] != '{') return std::string(whole);
  auto cm = ObjectMembers(reply, caps->value_begin);
  const JsonMember* core_tun = FindLast(cm, "tun");
  const bool elevated = core_tun && value(core_tun) == "true";

  std::string new_caps = "{";
  for (const auto& m : cm) {
    if (HostKey(m.key)) continue;
    new_caps.append(reply.substr(m.begin, m.value_end - m.begin));
    new_caps.push_back(',');
  }
  new_caps += "\"tun\":true,\"tunRequiresAuthorization\":";
  new_caps += elevated ? "false" : "true";
  new_caps += ",\"openLogsFolder\":true,\"backgroundImage\":true}";

  // One copy of the reply: what comes before `data`, its members with the
  // new capabilities, what follows it.
  std::string out;
  out.reserve(reply.size() + new_caps.size() + 64);
  out.append(reply.substr(0, data->value_begin));
  out.push_back('{');
  bool first = true;
  for (const auto& m : dm) {
    if (m.key == "applicationMemory") continue;
    if (!first) out.push_back(',');
    first = false;
    if (&m == caps) {
      out.append(reply.substr(m.begin, m.value_begin - m.begin));
      out += new_caps;
    } else {
      out.append(reply.substr(m.begin, m.value_end - m.begin));
    }
  }
  if (auto mem = sys_.WorkingSetBytes()) out += ",\"applicationMemory\":" + std::to_string(*mem);
  out.push_back('}');
  out.append(reply.substr(data->value_end));
  return out;
}

bool CoreRouter::BeginDesktopExit(const std::function<bool()>& work) {
  if (exiting_.exchange(1) != 0) return false;
  std::unique_lock gate(exit_gate_);
  bool ok = false;
  try {
    ok = work();
  } catch (...) {
    exiting_.store(0);
    throw;
  }
  if (!ok) exiting_.store(0);
  return ok;
}

bool CoreRouter::StopCoreForExit() {
  try {
    return BeginDesktopExit([this] {
      std::string reply = RunUnderCoreLock(
          false,
          [this] {
            std::lock_guard start(client_.StartMutex());
            return client_.CoreRequest("core.desktopExit", "{}", false, true);
          },
          [this] { return handover_.ResolvePendingElevation(true, pending_); });
      auto j = nlohmann::json::parse(reply);
      auto ok = j.find("ok");
      return ok != j.end() && ok->is_boolean() && ok->get<bool>();
    });
  } catch (...) {
    return false;
  }
}

bool SnapshotIsRunning(std::string_view reply) {
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object()) return false;
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return false;
  auto state = data->find("state");
  return state != data->end() && state->is_string() && state->get<std::string>() == "running";
}

}  // namespace zarvo::desktop
