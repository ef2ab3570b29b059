// The updater: update checks, package downloads into the data folder's
// `updates` staging folder, and the check before the desktop installs a
// staged package. Its three operations are serialised, each within one
// overall time limit; the progress query runs beside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core-adapter/protocol/line_protocol_json.h"
#include "core-adapter/system/updater/client.h"
#include "core-adapter/system/updater/manifest.h"
#include "core-adapter/system/updater/progress.h"
#include "core-adapter/system/updater/update_route.h"
#include "engine/common/text/time.h"

namespace zarvo::coreadapter::updater {

struct Limits {
  std::chrono::nanoseconds operation = std::chrono::seconds(180);
  std::chrono::nanoseconds request = std::chrono::seconds(120);
  std::chrono::nanoseconds proxyHeaders = std::chrono::seconds(15);
};

struct Config {
  // The trust configuration (standard base64 of its JSON object) and the
  // root used when it names none.
  std::string trust;
  std::string defaultRoot;
  std::string platform = "linux";
  std::string arch;
  int64_t build = 0;                // the installed build
  std::function<text::Time()> now;  // none: the system clock
  Limits limits;
  ssl::CertPoolPtr roots;  // none: the system's roots
  DialFunc directDial;     // none: the system resolver and a plain dial
};

// The build's own settings: the trust configuration and root compiled in,
// this build's architecture and the release's build number.
Config ProductionConfig();

// "linux-amd64"-style architecture name of this build.
std::string_view BuildArch();

class Updater {
 public:
  explicit Updater(Config config);

  // updates.check, updates.download and updates.prepareInstall, one at a
  // time. Errors are UPDATE_FAILED, not retryable, with the failing
  // step's text.
  Result<protocol::RawJSON> Handle(std::string_view method, std::string_view payload,
                                   const std::string& dataDir, const RouteFunc& route);
  // updates.progress: takes no lock of the operations.
  Result<protocol::RawJSON> Progress(std::string_view payload) const;

 private:
  Result<protocol::RawJSON> check(const async::Context& ctx);
  Result<protocol::RawJSON> download(const async::Context& ctx, std::string_view payload,
                                     const std::string& dataDir, const RouteFunc& route);
  Result<protocol::RawJSON> prepare(const std::string& dataDir);
  Result<Options> options() const;
  text::Time now() const;

  Config config_;
  std::mutex mu_;  // one operation at a time
  CurrentProgress progress_;
};

}  // namespace zarvo::coreadapter::updater
