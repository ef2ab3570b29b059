// The subscription download's readers of outside text: the target URL
// (and a redirect's Location resolved against it, with the download's URL
// check and its downgrade refusal), the Windows proxy list with its bypass
// list, the Linux form over an environment taken from the input, and the
// request payload. The input is split at the first three NUL bytes into
// target, list, bypass and the rest. Nothing may crash; a chosen proxy is
// always a valid proxy URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core-adapter/subscription/download.h"
#include "core-adapter/subscription/proxy.h"
#include "engine/common/url/url.h"

namespace {

std::string_view Take(std::string_view& in) {
  const size_t at = in.find('\0');
  std::string_view part = in.substr(0, at);
  in = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
  return part;
}

void CheckProxy(const std::optional<zarvo::url::URL>& proxy) {
  if (proxy && !zarvo::coreadapter::subscription::subscriptionProxyURL(proxy->String())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo;
  using namespace zarvo::coreadapter::subscription;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view target_text = Take(in), list = Take(in), bypass = Take(in), rest = in;

  (void)subscriptionProxyURL(list);
  (void)decodeDownloadOptions(rest);
  auto target = url::Parse(target_text);
  if (!target) target = url::Parse("http://sub.example/list.yaml");
  if (!target) return 0;
  (void)validSubscriptionURL(*target);
  // The rest as a Location after 1 to 6 requests: a followed redirect is
  // always a usable URL and never a step down from https.
  const int requests = 1 + static_cast<int>(size % 6);
  if (auto next = subscriptionRedirectTarget(*target, rest, requests)) {
    if (!validSubscriptionURL(*next) || requests >= 6) std::abort();
    if (target->scheme == "https" && next->scheme != "https") std::abort();
  }

  CheckProxy(windowsSubscriptionProxyURL(*target, list, bypass));
  const std::string env_list(list), env_bypass(bypass);
  auto env = [&](std::string_view name) -> std::string {
    if (name == "https_proxy" || name == "HTTP_PROXY") return env_list;
    if (name == "all_proxy") return env_bypass.substr(0, env_bypass.size() / 2);
    if (name == "no_proxy" || name == "NO_PROXY") return env_bypass;
    return "";
  };
  CheckProxy(linuxSystemProxy(*target, "", env));
  CheckProxy(linuxSystemProxy(*target, list, env));
  return 0;
}
