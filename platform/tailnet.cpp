/*
 * Supplies the tailnet library as one that can be created and queried but runs no node.
 * ProductLibrary makes the library, the library makes nodes, and each operation that would need a
 * running node returns the same shared error through Result. Callers so get usable, non-null
 * objects and meet the absence as an ordinary failure.
 */
#include "platform/tailnet.h"

#include "platform/unavailable.h"

namespace zarvo::platform::tailnet {

namespace {

// Built on first use, which C++ makes thread-safe, and kept until exit, so the reference stays
// valid.
const Error& ErrUnavailable() {
  static const Error e = NotInThisBuild("Tailscale node is not available in this build");
  return e;
}

class UnavailableNode final : public Node {
 public:
  Result<void> Start() override { return Fail(ErrUnavailable()); }
  // Succeeds although Start failed, so a caller's cleanup adds no second error.
  Result<void> Close() override { return {}; }
  std::string IPv4() const override { return {}; }
  std::string IPv6() const override { return {}; }
  Result<NativeSocket> DialTCP(std::string_view, std::string_view) override { return Fail(ErrUnavailable()); }
  Result<NativeSocket> ListenUDP(std::string_view) override { return Fail(ErrUnavailable()); }
  Result<std::unique_ptr<Watcher>> WatchIPNBus(bool) override { return Fail(ErrUnavailable()); }
  Result<void> EditPrefs(const MaskedPrefs&) override { return Fail(ErrUnavailable()); }
  Result<Status> GetStatus() override { return Fail(ErrUnavailable()); }
  Result<std::vector<uint8_t>> QueryDNS(std::string_view, std::string_view) override {
    return Fail(ErrUnavailable());
  }
};

class UnavailableLibrary final : public Library {
 public:
  std::string Version() const override { return "none"; }
  std::shared_ptr<Node> NewNode(Settings) override { return std::make_shared<UnavailableNode>(); }
  // Leaves the preferences untouched when it fails.
  Result<void> SetExitNode(MaskedPrefs&, std::string_view, const Status&) const override {
    return Fail(ErrUnavailable());
  }
};

}  // namespace

std::shared_ptr<Library> ProductLibrary() { return std::make_shared<UnavailableLibrary>(); }

}  // namespace zarvo::platform::tailnet
