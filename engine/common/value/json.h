// JSON read into and written from the value model.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/value/value.h"

namespace zarvo::value {

struct JSONReadOptions {
  // Go's decoding into interface{}: every number becomes a float64. Off:
  // integers stay integers (int64, or uint64 above its range).
  bool numbers_as_float = false;
};

// Object member order is kept. Errors read "json: <reason>".
Result<Value> ParseJSON(std::string_view text, const JSONReadOptions& opts = {});

struct JSONWriteOptions {
  // Indentation per level; empty: compact.
  std::string indent;
  // Go's default: <, > and & written as \u003c \u003e \u0026.
  bool escape_html = true;
  // Go writes map keys sorted; off keeps document order.
  bool sort_keys = false;
};

// Go's encoding/json forms: floats in the shortest form, exponent notation
// below 1e-6 and from 1e21 ("1e-7", "1e+21"). NaN and infinities fail with
// "json: unsupported value: NaN"; non-string keys are written as their text.
Result<std::string> ToJSON(const Value& v, const JSONWriteOptions& opts = {});

// A JSON string literal with Go's escaping (invalid UTF-8 as \ufffd).
std::string QuoteJSON(std::string_view s, bool escape_html = true);
// The same literal appended to out.
void AppendQuoteJSON(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace zarvo::value
