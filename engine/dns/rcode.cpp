#include "engine/dns/rcode.h"

#include <array>
#include <string_view>
#include <utility>

#include "engine/common/text/format.h"

namespace zarvo::dns {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 6> kCodes{{
    {"success", dnsmsg::RcodeSuccess},
    {"format_error", dnsmsg::RcodeFormatError},
    {"server_failure", dnsmsg::RcodeServerFailure},
    {"name_error", dnsmsg::RcodeNameError},
    {"not_implemented", dnsmsg::RcodeNotImplemented},
    {"refused", dnsmsg::RcodeRefused},
}};

class RCodeClient final : public Client {
 public:
  RCodeClient(int rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(Context, Msg query) override {
    // The query arrives as our own copy: the caller's message stays as it was.
    query.response = true;
    query.rcode = rcode_;
    co_return query;
  }

 private:
  int rcode_;
  std::string addr_;
};

}  // namespace

Result<ClientPtr> NewRCodeClient(std::string name) {
  for (const auto& [n, code] : kCodes)
    if (n == name) return std::make_shared<RCodeClient>(code, "rcode://" + name);
  return Fail(text::Errorf("unsupported RCode type: %s", name));
}

bool IsRCodeClient(const Client& c) { return dynamic_cast<const RCodeClient*>(&c) != nullptr; }

}  // namespace zarvo::dns
