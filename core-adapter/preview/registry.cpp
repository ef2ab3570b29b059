#include "core-adapter/preview/registry.h"

namespace zarvo::coreadapter::preview {

void previewRegistry::enter() {
  std::lock_guard lk(mu_);
  ++workers_;
}

void previewRegistry::leave() {
  {
    std::lock_guard lk(mu_);
    --workers_;
  }
  idle_.notify_all();
}

void previewRegistry::wait() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return workers_ == 0; });
}

bool previewRegistry::takeDiagnosisSlot() {
  for (int taken = diagnoses_.load();;) {
    if (taken >= kDiagnosisSlots) return false;
    if (diagnoses_.compare_exchange_weak(taken, taken + 1)) return true;
  }
}

void previewRegistry::giveDiagnosisSlot() { --diagnoses_; }

std::shared_ptr<previewRegistry> newPreviewRegistry() { return std::make_shared<previewRegistry>(); }

}  // namespace zarvo::coreadapter::preview
