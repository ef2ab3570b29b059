// Reads arbitrary bytes as a configuration document with the built-in
// outbound types: every input gives a configuration or an error. Nothing is
// downloaded (geodata refuses to fetch) and providers are only parsed, never
// loaded; the home folder is a scratch folder of the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/component/geodata/geodata.h"
#include "engine/config/config.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"

namespace {

class Offline final : public zarvo::geodata::Downloader {
 public:
  zarvo::Result<void> Download(const std::string&, const std::string&) override {
    return zarvo::Fail(zarvo::Error("offline"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/config-parse-fuzz-XXXXXX";
  if (const char* dir = mkdtemp(tmpl)) zarvo::path::Path().SetHomeDir(dir);
  zarvo::geodata::SetDownloader(std::make_shared<Offline>());
  setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  zarvo::log::SetLevel(zarvo::log::LogLevel::Silent);
  zarvo::log::SetOutput(zarvo::log::DiscardWriter());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = zarvo::config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)cfg;
  return 0;
}
