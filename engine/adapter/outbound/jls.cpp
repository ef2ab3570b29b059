#include "engine/adapter/outbound/jls.h"

namespace zarvo::outbound {

const structure::RecordInfo& JLSOptions::Fields() {
  using S = JLSOptions;
  static const structure::RecordInfo info(
      "JLSOptions", {
                        structure::Field<&S::Username>("Username", R"(proxy:"username")"),
                        structure::Field<&S::Password>("Password", R"(proxy:"password")"),
                    });
  return info;
}

Result<std::shared_ptr<const vmess::jls::Config>> JLSOptions::Parse() const {
  if (Username.empty() && Password.empty()) return nullptr;
  if (Username.empty()) return Fail(Error("jls: username is required"));
  if (Password.empty()) return Fail(Error("jls: password is required"));
  return std::make_shared<const vmess::jls::Config>(vmess::jls::Config{{Username, Password}});
}

}  // namespace zarvo::outbound
