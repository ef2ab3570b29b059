// Whole subscription bodies, the VMess JSON and XHTTP extra readers and the
// Hysteria2 port split: any input is refused or converted without faults.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/common/convert/convert.h"
#include "engine/common/value/json.h"
#include "engine/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zarvo::log::SetLevel(zarvo::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)zarvo::convert::ConvertsV2Ray(in);
  (void)zarvo::convert::splitHysteria2Ports(in);
  if (auto v = zarvo::value::ParseJSON(in, zarvo::value::JSONReadOptions{true}); v && v->IsMapping()) {
    zarvo::convert::Proxy opts;
    zarvo::convert::parseXHTTPExtra(v->AsMapping(), opts);
  }
  return 0;
}
