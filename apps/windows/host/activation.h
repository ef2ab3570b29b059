// Activation links ("zarvo://", "plenk://") and the queue in which the
// links of the start and of hand-overs wait for the UI's links.poll, and
// the second start's patient hand-over to the running instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::desktophost {

inline constexpr size_t kMaxLinkUnits = 16384;
inline constexpr size_t kMaxQueuedLinks = 8;

bool IsActivationLink(std::u16string_view link);
// The UTF-8 form (a command-line argument on Linux); invalid UTF-8 is no link.
bool IsActivationLinkUtf8(std::string_view link);

class ActivationLinkQueue {
 public:
  // True when the link is queued (added now, or already there).
  bool Enqueue(std::u16string_view link);
  bool EnqueueUtf8(std::string_view link);
  // links.poll: takes every pending link, {"ok":true,"data":[...]}.
  std::string Poll();

 private:
  std::mutex mu_;
  std::vector<std::string> links_;
};

// What the second start needs of the running instance. Times are passed in
// so that the waiting is tested on a manual clock.
class InstanceProbe {
 public:
  virtual ~InstanceProbe() = default;
  using Ms = std::chrono::milliseconds;
  virtual Ms Now() = 0;
  virtual void Sleep(Ms ms) = 0;
  // Whether a running instance is found (its window or socket).
  virtual bool Find() = 0;
  // The ping's answer within `timeout`; none when it did not come.
  virtual std::optional<uint32_t> Ping(Ms timeout) = 0;
  // The hand-over's result within `timeout`; none when it did not come.
  virtual std::optional<uint32_t> HandOver(std::u16string_view link, Ms timeout) = 0;
};

inline constexpr std::chrono::milliseconds kActivateWindow{8000};
inline constexpr std::chrono::milliseconds kPingTimeout{100};
inline constexpr std::chrono::milliseconds kHandOverTimeout{2500};
inline constexpr std::chrono::milliseconds kActivateRetry{20};

// Pings until the instance answers with the tag (8 s at most), then hands
// the link over when there is one. True when the instance was reached and
// took the link.
bool ActivateWhenReady(std::u16string_view link, InstanceProbe& probe);

}  // namespace zarvo::desktophost
