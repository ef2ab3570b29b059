#include "engine/constant/adapters.h"

#include <atomic>

namespace zarvo::constant {

namespace {
std::atomic<std::shared_ptr<Statistic>>& Slot() {
  static std::atomic<std::shared_ptr<Statistic>> s;
  return s;
}
}  // namespace

StatisticPtr DefaultStatistic() { return Slot().load(); }
void SetDefaultStatistic(StatisticPtr s) { Slot().store(std::move(s)); }

}  // namespace zarvo::constant
