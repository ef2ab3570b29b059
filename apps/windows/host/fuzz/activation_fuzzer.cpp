// Activation links, the instance frame decoder and the link queue: any
// bytes decode to a decision, and whatever the queue holds is a link.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "apps/windows/host/activation.h"
#include "apps/windows/host/instance_frames.h"
#include "apps/windows/host/utf.h"

using namespace zarvo::desktophost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  ActivationLinkQueue queue;
  // Every prefix is a partial frame until it decides.
  for (size_t n = 0; n <= bytes.size() && n <= frames::kMaxRequestBytes; ++n) {
    auto d = frames::DecodeRequest(std::string_view(bytes).substr(0, n));
    if (d.status != frames::Decoded::kRequest) continue;
    if (auto link = frames::HandOverLink(d.request)) {
      if (link->size() * 2 + 2 != d.request.bytes.size()) __builtin_trap();
      bool queued = queue.Enqueue(*link);
      if (queued && !IsActivationLink(*link)) __builtin_trap();
    }
  }
  IsActivationLinkUtf8(bytes);
  if (auto units = Utf8ToUtf16(bytes)) {
    if (Utf16ToUtf8(*units) != bytes) __builtin_trap();
    queue.Enqueue(*units);
  }
  auto polled = nlohmann::json::parse(queue.Poll());
  if (polled["data"].size() > kMaxQueuedLinks) __builtin_trap();
  for (const auto& l : polled["data"])
    if (!IsActivationLinkUtf8(l.get<std::string>())) __builtin_trap();
  return 0;
}
