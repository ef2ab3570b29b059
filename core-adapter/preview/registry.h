// What the core object keeps of its running previews: their cancel
// functions, the epoch a cancellation raises, the count of runs still
// going and the prepared profile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "core-adapter/preview/config.h"
#include "engine/common/async/context.h"

namespace zarvo::coreadapter::preview {

struct previewRegistry {
  // Guarded by the core's main lock.
  std::map<uint64_t, async::CancelFunc> cancels;
  uint64_t sequence = 0;
  uint64_t epoch = 0;

  // The running previews (a wait group with its own lock, so a run can
  // leave it without the main lock).
  void enter();
  void leave();
  // Waits until no run is left.
  void wait();

  previewConfigMemo config;

  // Stand-alone diagnoses running; a tenth is refused (delay tests take
  // no slot).
  static constexpr int kDiagnosisSlots = 9;
  bool takeDiagnosisSlot();
  void giveDiagnosisSlot();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int64_t workers_ = 0;
  std::atomic<int> diagnoses_{0};
};

std::shared_ptr<previewRegistry> newPreviewRegistry();

}  // namespace zarvo::coreadapter::preview
