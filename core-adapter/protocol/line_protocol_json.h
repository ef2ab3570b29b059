// Go's encoding/json rules on raw JSON text, as the line protocol needs them:
// the syntax check with the standard decoder's error texts, compaction as the
// standard writer does it for raw values, string unquoting, and decoding of
// one object into a record's fields (keys matched without regard to case,
// unknown keys ignored, the last duplicate winning).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::protocol {

// The decoder's nesting limit.
inline constexpr int kMaxJSONDepth = 10000;

// Scans one JSON value starting at pos (white space before it skipped).
// Returns the offset just past the value. at_eof tells how an incomplete
// value reads: "unexpected end of JSON input" (a whole text) or
// "unexpected EOF" (a stream decoder).
Result<size_t> ScanJSONValue(std::string_view s, size_t pos, bool stream = false);

// One value and only white space after it (json.Unmarshal's check).
Result<void> CheckJSON(std::string_view s);

// True for JSON white space.
inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A syntactically valid value written compact, with <, >, & and the line
// and paragraph separators escaped inside strings (json.Compact as Marshal
// applies it to raw values).
std::string CompactJSON(std::string_view valid);
// The same, appended to out.
void AppendCompactJSON(std::string& out, std::string_view valid);

// The text of a valid string literal: escapes resolved, invalid UTF-8 and
// lone surrogates as U+FFFD.
std::string UnquoteJSON(std::string_view literal);

// A raw JSON value, kept as its bytes.
struct RawJSON {
  std::string bytes;
  // Written by the core itself, compact and escaped as a reply carries it
  // (QuoteJSON's strings, no white space): the envelope takes the bytes as
  // they are instead of writing them compact again.
  bool compact = false;
  bool empty() const { return bytes.empty(); }
};

// A reply's data into its envelope: compact as it is, any other value
// through AppendCompactJSON.
void appendReplyData(std::string& out, const RawJSON& data);

// The fields of one record for DecodeJSONObject.
struct JSONField {
  using Target = std::variant<std::string*, bool*, std::optional<bool>*, int64_t*, std::optional<int64_t>*,
                              uint64_t*, std::vector<int64_t>*, std::vector<std::string>*, std::map<std::string, std::string>*, RawJSON*>;
  std::string_view key;
  Target target;
};

// Decodes a valid JSON value into the fields of the record named record
// (for error texts) by encoding/json's rules: a top-level null changes
// nothing; null leaves plain fields unchanged and clears optional ones; a
// value of the wrong type fails with the decoder's
// "json: cannot unmarshal ..." text (the other fields are still set).
Result<void> DecodeJSONObject(std::string_view valid, std::string_view record, std::span<const JSONField> fields);

// encoding/json key matching against an ASCII field name.
bool JSONKeyMatches(std::string_view key, std::string_view field);

}  // namespace zarvo::coreadapter::protocol
