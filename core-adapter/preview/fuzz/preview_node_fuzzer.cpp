// Any document through the preview's node extraction: every node name it
// holds (and one it does not) gives a refusal, or a node whose port is 1 to
// 65535 and whose server is a text that is not blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/preview/config.h"
#include "engine/common/text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo;
  using namespace zarvo::coreadapter::preview;
  auto config = decodePreviewConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  std::vector<std::string> names = {"absent"};
  if (const auto* proxies = config->Find(std::string_view("proxies")); proxies && proxies->IsSequence())
    for (const auto& item : proxies->AsSequence()) {
      if (names.size() > 16) break;
      if (!item.IsMapping()) continue;
      if (const auto* name = item.AsMapping().Find(std::string_view("name")); name && name->IsString())
        names.push_back(name->AsString());
    }
  for (const auto& name : names) {
    auto node = previewNodeFromConfig(*config, name);
    if (!node) continue;
    const auto* port = node->mapping.Find(std::string_view("port"));
    if (!port || !port->IsInt() || port->AsInt() < 1 || port->AsInt() > 65535) std::abort();
    const auto* server = node->mapping.Find(std::string_view("server"));
    if (!server || !server->IsString() || text::TrimSpace(server->AsString()).empty()) std::abort();
  }
  return 0;
}
