#include "apps/windows/host/activation.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "apps/windows/host/instance_frames.h"
#include "apps/windows/host/utf.h"

namespace zarvo::desktophost {

namespace {

char16_t LowerAscii16(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SchemeIs(std::u16string_view link, std::u16string_view scheme) {
  return std::equal(scheme.begin(), scheme.end(), link.begin(),
                    [](char16_t a, char16_t b) { return LowerAscii16(a) == LowerAscii16(b); });
}

}  // namespace

bool IsActivationLink(std::u16string_view link) {
  if (link.empty() || link.size() > kMaxLinkUnits) return false;
  if (link.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos) return false;
  if (link.size() < 8) return false;
  return SchemeIs(link, u"zarvo://") || SchemeIs(link, u"plenk://");
}

bool IsActivationLinkUtf8(std::string_view link) {
  auto units = Utf8ToUtf16(link);
  return units && IsActivationLink(*units);
}

bool ActivationLinkQueue::Enqueue(std::u16string_view link) {
  if (!IsActivationLink(link)) return false;
  auto utf8 = Utf16ToUtf8(link);
  if (!utf8) return false;  // an unpaired surrogate cannot reach the UI as text
  std::lock_guard lock(mu_);
  if (std::find(links_.begin(), links_.end(), *utf8) != links_.end()) return true;
  if (links_.size() >= kMaxQueuedLinks) return false;
  links_.push_back(*std::move(utf8));
  return true;
}

bool ActivationLinkQueue::EnqueueUtf8(std::string_view link) {
  auto units = Utf8ToUtf16(link);
  return units && Enqueue(*units);
}

std::string ActivationLinkQueue::Poll() {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(links_);
  }
  nlohmann::json reply = {{"ok", true}, {"data", taken}};
  return reply.dump();
}

bool ActivateWhenReady(std::u16string_view link, InstanceProbe& probe) {
  using Ms = InstanceProbe::Ms;
  if (!link.empty() && !IsActivationLink(link)) return false;
  Ms start = probe.Now();
  for (;;) {
    Ms passed = probe.Now() - start;
    if (passed >= kActivateWindow) return false;
    Ms remaining = kActivateWindow - passed;
    if (probe.Find()) {
      auto answer = probe.Ping(std::min(kPingTimeout, remaining));
      if (answer == frames::kHandOverTag) {
        if (link.empty()) return true;
        if (!IsActivationLink(link)) return false;
        return probe.HandOver(link, kHandOverTimeout) == 1u;
      }
    }
    passed = probe.Now() - start;
    if (passed >= kActivateWindow) return false;
    probe.Sleep(std::min(kActivateRetry, kActivateWindow - passed));
  }
}

}  // namespace zarvo::desktophost
