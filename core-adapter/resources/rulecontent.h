// Remote rule-set content: what a downloaded rule file holds (an HRS set, a
// YAML list or a text list), every entry checked, the behavior decided or
// enforced, entries converted when the set is classical, and the stored form
// the engine's rule provider parses. The HRS check and the text readers are
// shared with the content pages (rulepages.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/constant/rule.h"
#include "engine/rules/logic/logic.h"

namespace zarvo::coreadapter::resources {

// Bounds of the content: a download, a cache file and a rendering are at
// most 16 MiB; a decompressed HRS set at most 64 MiB.
inline constexpr size_t kMaxRuleContentBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxHRSBytes = 64 * 1024 * 1024;

// Marks every error of the content checks: the file was fetched but cannot
// be used (as opposed to a file that could not be fetched). Found by type
// anywhere in a chain of causes, joined errors included, never by its text:
// As<remoteRuleContentError>(err), or firstRemoteRuleContentError below.
struct remoteRuleContentError {};

// A content error with this text.
Error newRemoteRuleContentError(std::string text);
bool isRemoteRuleContentError(const Error& err);
// The first error in err's chain (err itself, then its causes depth first)
// that is a content error itself; a caller that labels a content error
// wraps it without the mark (text::Errorf) so this finds the bare one.
std::optional<Error> firstRemoteRuleContentError(const Error& err);

// The stored form of one rule file.
struct normalizedRemoteRule {
  std::string behavior;  // "domain", "ipcidr" or "classical"
  std::string format;    // "yaml", "text" or "hrs"
  std::string content;   // HRS bytes unchanged, else the rendering
};

// Recognises and checks content for the requested behavior and format
// (empty texts: detect). Every error is a content error.
Result<normalizedRemoteRule> normalizeRemoteRuleContent(std::string_view content, std::string_view behavior,
                                                        std::string_view format);

// The items of a simple "payload:" / "rules:" block list (header is the
// header line's text), or nothing whenever the list is not that simple.
std::optional<std::vector<std::string>> remoteBlockRules(std::span<const std::string_view> lines,
                                                         std::string_view header);

// Lines at line feeds (a final piece without one included).
std::vector<std::string_view> remoteRuleLines(std::string_view text);

// The items of a YAML rule file whose first significant line is first:
// the block fast path when that line is its header, else the full reader.
Result<std::vector<std::string>> remoteYAMLItems(std::span<const std::string_view> lines, std::string_view first,
                                                 std::string_view content);

// The text items of a YAML rule list: the root sequence, or the value of
// its payload key (the last one), else of its first rules key.
Result<std::vector<std::string>> remoteYAMLRules(std::string_view content);

struct classifiedRemoteRules {
  std::vector<std::string> entries;
  std::string behavior;
};

// Checks every entry text (positions counted from 1, skipped texts
// included) and gives the entries converted to the target behavior: the
// requested one, else the entries' common kind.
Result<classifiedRemoteRules> classifyRemoteRules(std::span<const std::string_view> texts,
                                                  std::string_view behavior);

// A domain-set entry: 1 to 4,096 bytes of letters, numbers and "_.-+*",
// accepted by the domain set's own check.
bool validRemoteRuleDomain(std::string_view text);

// A domain or ipcidr entry as a classical rule line.
std::string remoteEntryAsClassical(std::string_view kind, std::string_view text);

// The engine's rule parser with the refusals of classical rule sets: no
// nested rule sets, no MATCH, geo kinds taken without opening a database.
// Logic rules check their inner rules with this same function.
Result<constant::RulePtr> validateRemoteClassical(std::string_view type, std::string_view payload,
                                                  std::string_view target, std::span<const std::string> params,
                                                  const rules::logic::SubRuleTable* sub_rules);

// Checks HRS content field by field (bounded decompression); "domain" or
// "ipcidr". With preview the limits of the content pages apply as well.
Result<std::string> inspectRemoteHRS(std::string_view content, bool preview);

// The domain set's shape: leaf bits, label-bitmap length and balance and,
// with preview, depth at most 255 and a listing of at most 16 MiB.
bool validRemoteHRSDomain(std::span<const uint64_t> leaves, std::span<const uint64_t> bitmap, uint64_t labels,
                          bool preview);

}  // namespace zarvo::coreadapter::resources
