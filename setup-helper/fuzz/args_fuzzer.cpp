// Argument vectors (NUL-separated) through the setup helper's command line,
// the jobs stubbed: only the exit codes of the command-line table come out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "setup-helper/setup_helper.h"

namespace {

using namespace zarvo::setuphelper;

class Stub final : public HelperActions {
 public:
  explicit Stub(uint8_t seed) : seed_(seed) {}
  std::optional<std::string> CurrentUserSidString() override {
    if (seed_ & 1) return std::nullopt;
    return "S-1-22-1-1000";
  }
  void MigrateUserConfig(const std::string&, const std::string&, const std::string&) override {
    if (seed_ & 2) throw MigrationError("CONFIG_MIGRATION_PATH_INVALID");
  }
  int CheckSameUser(uint32_t pid) override {
    if (pid == 0) std::abort();  // refused by the parse
    return (seed_ & 4) ? kExitOther : kExitOk;
  }
  int RequestUiClose(const UiCloseRequest&) override { return seed_ % 7 == 1 ? kExitOk : kExitDenied; }

 private:
  uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Stub stub(data[0]);
  std::vector<std::string> args{"zarvo-setup-helper"};
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 1) args.push_back(cur);
  int code = SetupHelperMain(args, stub);
  if (code != 0 && (code < 2 || code > 6)) std::abort();
  return 0;
}
