#include "engine/adapter/outbound/jls.h"

namespace zarvo::outbound {

namespace {

// One key left out while the other is filled is the half-configured user of
// Parse ("jls: username is required"); the decoder's text stays for a record
// that fills neither.
std::optional<Error> HalfAUser(const void* record, const std::vector<std::string>& keys) {
  const auto& o = *static_cast<const JLSOptions*>(record);
  if (keys.size() != 1 || (o.Username.empty() && o.Password.empty())) return std::nullopt;
  auto p = o.Parse();
  if (p) return std::nullopt;
  return p.error();
}

}  // namespace

const structure::RecordInfo& JLSOptions::Fields() {
  using S = JLSOptions;
  static const structure::RecordInfo info(
      "JLSOptions",
      {
          structure::Field<&S::Username>("Username", R"(proxy:"username")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password")"),
      },
      &HalfAUser);
  return info;
}

Result<std::shared_ptr<const vmess::jls::Config>> JLSOptions::Parse() const {
  if (Username.empty() && Password.empty()) return nullptr;
  if (Username.empty()) return Fail(Error("jls: username is required"));
  if (Password.empty()) return Fail(Error("jls: password is required"));
  return std::make_shared<const vmess::jls::Config>(vmess::jls::Config{{Username, Password}});
}

}  // namespace zarvo::outbound
