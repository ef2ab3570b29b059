// Status and route-mode texts, the mode swap and the retirement of the old
// mode's flows.
#include <algorithm>
#include <cctype>

#include "engine/tunnel/tunnel.h"

namespace zarvo::tunnel {

namespace {

const std::map<std::string, TunnelStatus, std::less<>>& StatusMapping() {
  static const std::map<std::string, TunnelStatus, std::less<>> m = {
      {"suspend", TunnelStatus::Suspend}, {"inner", TunnelStatus::Inner}, {"running", TunnelStatus::Running}};
  return m;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class M>
std::string_view NameOf(const M& mapping, typename M::mapped_type v) {
  for (const auto& [name, value] : mapping)
    if (value == v) return name;
  return "Unknown";
}

// The lower-cased text looked up; out stays as it was on failure.
template <class M>
Result<void> ValueOf(const M& mapping, typename M::mapped_type& out, std::string_view text, const char* invalid) {
  auto it = mapping.find(Lower(text));
  if (it == mapping.end()) return Fail(Error(invalid));
  out = it->second;
  return {};
}

}  // namespace

const std::map<std::string, TunnelMode, std::less<>>& ModeMapping() {
  static const std::map<std::string, TunnelMode, std::less<>> m = {
      {"global", TunnelMode::Global}, {"rule", TunnelMode::Rule}, {"direct", TunnelMode::Direct}};
  return m;
}

std::string_view String(TunnelStatus s) noexcept { return NameOf(StatusMapping(), s); }

Result<void> UnmarshalText(TunnelStatus& out, std::string_view text) {
  return ValueOf(StatusMapping(), out, text, "invalid status");
}

std::string_view String(TunnelMode m) noexcept { return NameOf(ModeMapping(), m); }

Result<void> UnmarshalText(TunnelMode& out, std::string_view text) {
  return ValueOf(ModeMapping(), out, text, "invalid mode");
}

const Error& ErrModeChangedDuringUDPDial() {
  static const Error e("outbound mode changed during UDP dial");
  return e;
}

namespace {

OutboundModePtr NewModeRecord(TunnelMode value) {
  auto m = std::make_shared<OutboundMode>();
  m->value = value;
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  m->ctx = ctx;
  m->cancel = cancel;
  return m;
}

}  // namespace

OutboundModePtr Tunnel::SetModeLocked(TunnelMode mode) {
  auto prev = activeMode_.load();
  if (prev->value == mode) return nullptr;
  activeMode_.store(NewModeRecord(mode));
  // Dials still running under the old record end; flows that dialled but
  // have not registered see the new record and close themselves.
  prev->cancel();
  return prev;
}

void Tunnel::SetMode(TunnelMode mode) {
  std::unique_lock lk(modeLock_);
  SetModeLocked(mode);
}

Task<void> Tunnel::ZarvoSwitchMode(TunnelMode mode,
                                   std::function<void(const statistic::TrackerInfoPtr&)> onRetire) {
  std::vector<statistic::TrackerPtr> trackers;
  std::vector<UDPModeSetupPtr> setups;
  {
    // Collected under the write lock: the roads register only under the
    // read lock, so every flow of the old mode is collected here or sees
    // the new mode itself.
    std::unique_lock lk(modeLock_);
    auto prev = SetModeLocked(mode);
    if (!prev) co_return;
    manager_->Range([&](const statistic::TrackerPtr& t) {
      auto info = t->Info();
      if (info && info->Metadata && info->Metadata->Type != constant::Type::INNER &&
          info->Metadata->SpecialProxy.empty())
        trackers.push_back(t);
      return true;
    });
    prev->pendingUDP.Range([&](const uintptr_t&, const UDPModeSetupPtr& s) {
      setups.push_back(s);
      return true;
    });
  }
  std::vector<statistic::ReleaseSignal> waits;
  for (const auto& s : setups) {
    if (s->sender) s->sender->Close();
    waits.push_back(s->done);
  }
  for (const auto& t : trackers) {
    onRetire(t->Info());
    t->Close();
    if (auto w = udpReleaseWaits_.Load(reinterpret_cast<uintptr_t>(t.get()))) waits.push_back(*w);
  }
  co_await statistic::ZarvoWaitForUDPRelease(std::move(waits));
}

}  // namespace zarvo::tunnel
