/*
 * Builds the ECH settings around one callback that yields the config list. Parse chooses the
 * source once: bytes decoded up front, or a resolver query on every call. A malformed fixed list
 * therefore fails in Parse and never reaches the callback.
 */
#include "engine/adapter/outbound/ech.h"

#include <vector>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"

namespace zarvo::outbound {

const structure::RecordInfo& ECHOptions::Fields() {
  using S = ECHOptions;
  static const structure::RecordInfo info(
      "ECHOptions",
      {
          structure::Field<&S::Enable>("Enable", R"(proxy:"enable,omitempty" obfs:"enable,omitempty")"),
          structure::Field<&S::Config>("Config", R"(proxy:"config,omitempty" obfs:"config,omitempty")"),
          structure::Field<&S::QueryServerName>(
              "QueryServerName", R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty")"),
      });
  return info;
}

namespace {

// The list is a by-value parameter, so the coroutine frame holds its own reference to the bytes;
// each call hands out a fresh copy.
async::Task<Result<std::vector<uint8_t>>> FixedList(std::shared_ptr<const std::vector<uint8_t>> list) {
  co_return *list;
}

}  // namespace

Result<std::shared_ptr<const ech::Config>> ECHOptions::Parse(resolver::ResolverSlot& resolver) const {
  // Off is a success that holds a null pointer, so callers test the pointer as well as the result.
  if (!Enable) return nullptr;
  auto c = std::make_shared<ech::Config>();
  if (!Config.empty()) {
    auto raw = text::StdEncoding.DecodeString(Config);
    if (!raw) return Fail(text::Errorf("base64 decode ech config string failed: %v", raw.error()));
    auto list = std::make_shared<const std::vector<uint8_t>>(raw->begin(), raw->end());
    c->GetEncryptedClientHelloConfigList = [list](async::Context, std::string) { return FixedList(list); };
    return c;
  }
  // The query name is copied into the callback and only the slot is borrowed. A non-empty query
  // name replaces the handshake's server name in the lookup; an empty one lets that name through.
  c->GetEncryptedClientHelloConfigList = [slot = &resolver, query = QueryServerName](async::Context ctx,
                                                                                     std::string serverName) {
    return resolver::ResolveECHWithResolver(std::move(ctx), query.empty() ? std::move(serverName) : query,
                                            slot->Load());
  };
  return c;
}

}  // namespace zarvo::outbound
