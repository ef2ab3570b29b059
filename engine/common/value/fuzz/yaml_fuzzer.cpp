// Reads arbitrary bytes as YAML and as JSON; whatever parses must write
// back out and read again to an equal value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"

namespace {

using zarvo::value::Value;

// Equality that lets an integral float come back as an integer (the writer
// prints 2.0 as "2", as Go does) and NaN equal NaN.
bool Same(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    double x = a.IsFloat() ? a.AsFloat() : a.kind() == zarvo::value::Kind::kInt ? double(a.AsInt()) : double(a.AsUint());
    double y = b.IsFloat() ? b.AsFloat() : b.kind() == zarvo::value::Kind::kInt ? double(b.AsInt()) : double(b.AsUint());
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.IsSequence()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!Same(a[i], b[i])) return false;
    return true;
  }
  if (a.IsMapping()) {
    if (a.size() != b.size()) return false;
    auto ia = a.AsMapping().begin();
    for (const auto& e : b.AsMapping()) {
      if (!Same(ia->key, e.key) || !Same(ia->value, e.value)) return false;
      ++ia;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = zarvo::value::ParseYAML(in)) {
    for (bool flow : {false, true}) {
      std::string out = zarvo::value::ToYAML(*v, {.indent = 4, .flow = flow});
      auto again = zarvo::value::ParseYAML(out);
      if (!again || !Same(*v, *again)) std::abort();
    }
    (void)zarvo::value::ToJSON(*v);
  }
  // Runs of one-line entries read past the scanner give what the scanner
  // gives: the same values, marks aside, or the same error.
  {
    zarvo::value::YAMLReadOptions scanner, runs;
    scanner.min_condensed_run = 0;
    runs.min_condensed_run = 2;
    auto want = zarvo::value::ParseYAMLAll(in, scanner);
    auto got = zarvo::value::ParseYAMLAll(in, runs);
    if (want.has_value() != got.has_value()) std::abort();
    if (want) {
      if (want->size() != got->size()) std::abort();
      for (size_t i = 0; i < want->size(); ++i)
        if (!Same((*want)[i], (*got)[i])) std::abort();
    } else if (want.error().Text() != got.error().Text()) {
      std::abort();
    }
  }
  if (auto j = zarvo::value::ParseJSON(in)) {
    auto out = zarvo::value::ToJSON(*j);
    if (!out) return 0;  // NaN cannot be written
    auto again = zarvo::value::ParseJSON(*out);
    if (!again || !Same(*j, *again)) std::abort();
  }
  return 0;
}
