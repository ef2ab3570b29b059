// YAML documents read into and written from the value model.
//
// Reading follows the YAML 1.2 core schema as the engine's configuration
// reader always has: plain scalars resolve to null (null ~ and empty), bool
// (true/True/TRUE, false/...), int (decimal, 0x, 0o, 0b, leading-0 octal,
// "_" separators), float (1.5, 1e3, .inf, .nan) or string; quoted and block
// scalars are strings; explicit tags (!!str, !!int ...) are honoured; merge
// keys ("<<") merge mappings; duplicate keys are errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/value/value.h"

namespace zarvo::value {

struct YAMLReadOptions {
  // How many values aliases may copy in all, over the whole stream, on top
  // of the reader's own limit (64 values per byte of text). Readers of
  // hostile documents set it to keep their memory bounded; past it the read
  // fails with "yaml: document contains excessive aliasing".
  size_t max_alias_values = SIZE_MAX;
  // Runs of at least this many one-line plain entries of a block sequence
  // ("  - DOMAIN,a.example,P") skip the parser's scanner; the values read
  // are the same. 0 reads every line through the scanner.
  size_t min_condensed_run = 32;
};

// The first document ("" and a document of comments only give null).
// Errors read "yaml: line 3: <reason>".
Result<Value> ParseYAML(std::string_view text, const YAMLReadOptions& opts = {});
// Every document of a stream.
Result<std::vector<Value>> ParseYAMLAll(std::string_view text, const YAMLReadOptions& opts = {});

// How a plain scalar text resolves (also used for values given as text).
Value ResolvePlainScalar(std::string_view text);

struct YAMLWriteOptions {
  int indent = 4;      // spaces per level
  bool flow = false;   // the whole document in flow style: {a: 1, b: [x, y]}
};

// One document, block style, ending in a line break. Strings that would
// read back as another kind are double-quoted ("true", "1", ""), strings
// that plain style cannot hold are single- or double-quoted, multi-line
// strings become literal blocks. Floats print in Go's shortest form, with
// ".0" added to whole numbers (2.0 stays a float when read back).
std::string ToYAML(const Value& v, const YAMLWriteOptions& opts = {});

}  // namespace zarvo::value
