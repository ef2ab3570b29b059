// Provider overrides: the option values, renaming rules and override
// expressions a proxy provider applies to every proxy mapping it loads.
//
// An override expression is a small path-and-stream language over the value
// model ("filters", assignments with = |= += -= *=, del(...)). It is compiled
// once, when the provider's options are decoded, and applied to many
// mappings afterwards, possibly from several tasks at once: a compiled
// OverrideExpr is immutable.
//
// Its texts come from documents users import from subscription servers, so
// every Apply is bounded (Limits): a hostile expression fails with an error
// naming the bound instead of exhausting memory, time or the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/regex/regex.h"
#include "engine/common/structure/structure.h"
#include "engine/common/value/value.h"

namespace zarvo::override {

// Bounds of one Apply to one mapping (all expressions of a provider's
// override share them).
struct Limits {
  uint64_t max_string_bytes = 64ull << 20;   // any string an operation or function builds
  uint64_t max_sequence_length = 1'000'000;  // any sequence built, index padding included
  uint64_t max_steps = 10'000'000;           // nodes evaluated plus values produced
  uint64_t max_value_bytes = 256ull << 20;   // values created (copies included)
  int max_depth = 256;                       // nesting of every recursive walk over values
  uint64_t max_pattern_bytes = 64u << 10;    // regular expressions of test and sub
};

// Nesting of brackets, parentheses and interpolations a text may use.
inline constexpr int kMaxParseDepth = 256;

class Budget;
namespace detail {
struct Program;
}

class OverrideExpr {
 public:
  static constexpr std::string_view kTypeName = "provider.OverrideExpr";

  OverrideExpr() = default;

  // The options decoder's text hook: compiles text; on failure the receiver
  // keeps what it had.
  std::optional<Error> UnmarshalText(std::string_view text);
  std::string MarshalText() const { return source_; }
  const std::string& String() const { return source_; }

  // Applies the statements in order to the mapping, in place. The first
  // failing statement ends it; what earlier statements wrote stays.
  std::optional<Error> Apply(value::Mapping& mapping) const { return Apply(mapping, Limits{}); }
  std::optional<Error> Apply(value::Mapping& mapping, const Limits& limits) const;
  // The same within a budget shared with other expressions of one Apply.
  std::optional<Error> Apply(value::Mapping& mapping, Budget& budget) const;

  // The compiled statements in a canonical text form (two texts that compile
  // to the same statements give the same dump).
  std::string Dump() const;

 private:
  friend Result<OverrideExpr> NewOverrideExpr(std::string_view text);
  std::string source_;
  std::shared_ptr<const detail::Program> program_;
};

Result<OverrideExpr> NewOverrideExpr(std::string_view text);

// A renaming rule's pattern, compiled when the options are decoded.
class ProxyNamePattern {
 public:
  static constexpr std::string_view kTypeName = "regex.Regexp";
  std::optional<Error> UnmarshalText(std::string_view text);
  const regex::Regexp* get() const { return re_ ? &*re_ : nullptr; }

 private:
  std::optional<regex::Regexp> re_;
};

struct OverrideProxyNameSchema {
  ProxyNamePattern Pattern;
  std::string Target;
  static const structure::RecordInfo& Fields();
};

// The `override` section of a proxy provider. An absent option is unset,
// distinct from a present false, zero or empty one.
struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify;
  std::optional<std::string> Interface;
  std::optional<int> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<OverrideProxyNameSchema> ProxyName;
  std::vector<OverrideExpr> OverrideExprs;

  static const structure::RecordInfo& Fields();

  // Rewrites one proxy mapping (its `name` is a string): fixed options,
  // renaming rules, prefix, suffix, then the expressions.
  std::optional<Error> Apply(value::Mapping& mapping) const { return Apply(mapping, Limits{}); }
  std::optional<Error> Apply(value::Mapping& mapping, const Limits& limits) const;
};

}  // namespace zarvo::override
