// The profile a preview works from: rendered as a start would render it,
// memoised on its four inputs, and the one node taken out of it with every
// refusal the preview cannot reproduce faithfully.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/preview/dns.h"
#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::preview {

// What a prepared configuration was made from: SHA-256 of the profile, of
// the custom override and of the settings JSON, and the system DNS list
// joined by NUL.
struct previewConfigKey {
  std::array<uint8_t, 32> config{};
  std::array<uint8_t, 32> override{};
  std::array<uint8_t, 32> settings{};
  std::string dns;
  friend bool operator==(const previewConfigKey&, const previewConfigKey&) = default;
};

// One prepared configuration; shared read-only by the previews using it.
struct preparedPreviewConfig {
  previewConfigKey key;
  std::string data;    // the rendered engine configuration
  value::Mapping raw;  // data decoded
};
using preparedPreviewConfigPtr = std::shared_ptr<const preparedPreviewConfig>;

// The request texts the preparation reads.
struct previewConfigOptions {
  std::string config;
  std::string customOverride;
};

// The last prepared configuration. The lock is held over a whole
// preparation, so concurrent previews of one profile render it once.
class previewConfigMemo {
 public:
  Result<preparedPreviewConfigPtr> prepare(const async::Context& ctx, std::string_view settingsJSON,
                                           const std::vector<std::string>& systemDNS,
                                           const previewConfigOptions& o);
  // Dropped by the core whenever it cancels the previews.
  void drop();

 private:
  std::mutex mu_;
  preparedPreviewConfigPtr value_;
};

// The rendered bytes as a text-keyed mapping; INVALID_CONFIG
// "独立测速配置不是有效 YAML" when they do not decode as one.
Result<value::Mapping> decodePreviewConfig(std::string_view data);

// The profile's DNS lookup for an entry domain (previewDNSLookup when
// empty; the tests hand a stand-in).
using previewDNSLookupMaker = std::function<Result<previewLookup>(const value::Mapping& config)>;

struct previewNode {
  value::Mapping mapping;      // canonical keys
  std::string network;         // tcp, tcp4, tcp6, tcp4-prefer or tcp6-prefer
  std::optional<previewLookup> resolve;  // none for a literal entry or a chained node
};

// The node named `name` of a decoded configuration, or the refusal that
// says why the preview cannot reproduce it.
Result<previewNode> previewNodeFromConfig(const value::Mapping& config, std::string_view name,
                                          const previewDNSLookupMaker& makeLookup = {});

// The refusal suffix of PREVIEW_UNSUPPORTED messages.
inline constexpr std::string_view kPreviewRefusalSuffix = "；请连接后使用正常测速";

}  // namespace zarvo::coreadapter::preview
