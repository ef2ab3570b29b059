// The subscription-userinfo reader on arbitrary header texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/adapter/provider/provider.h"
#include "engine/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer runs once, so logging is silenced on the first input only, before the
  // readers see it.
  static const bool quiet = [] {
    zarvo::log::SetLevel(zarvo::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  // Not null-terminated: the readers must keep to size.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zarvo::provider::NewSubscriptionInfo(text);
  (void)zarvo::provider::parseValue(text);
  return 0;
}
