// HRS, the compact binary form of domain and IP-range rule sets: one zstd
// stream (any number of frames) of
//   'H' 'R' 'S' 0x01 | behaviour byte | count (i64) | extra length (i64) |
//   extra block | payload (the domain set's or the range set's binary form)
// with every integer big-endian. The stream is read as it is decompressed:
// the header is checked before the payload is inflated.
#pragma once

#include <ostream>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/rules/provider/strategy.h"

namespace zarvo::rules::provider {

// Reads HRS content into s (which must be a domain or IP-range strategy:
// "invalid format" otherwise). Errors: "invalid HrsMagic bytes", "invalid
// behavior" (the file's behaviour is not s's), "length is invalid", the
// payload's errors, and the decompressor's or the read's error unchanged.
// FinishInsert is not called.
Result<void> RulesHrsParse(std::string_view content, RuleStrategy& s);

// Converts YAML or text content of a domain or IP-range rule set into an
// HRS stream on out. Given HRS content, lists its entries as lines instead.
// "invalid format" for classical sets, "empty rule" when nothing was
// accepted.
Result<void> ConvertToHrs(std::string_view content, RuleBehavior behavior, RuleFormat format, std::ostream& out);

}  // namespace zarvo::rules::provider
