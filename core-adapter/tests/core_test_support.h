// Core object tests: calling the object and reading its reply envelope,
// and the nginx and dnsmasq peers a suite starts once.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core-adapter/engine.h"
#include "engine/common/value/json.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::testutil {

struct CoreReply {
  bool ok = false;
  value::Value data;
  std::string code, message;
  bool retryable = false;
};

// One request; a reply that is no JSON object fails the test.
inline CoreReply CallCore(Engine& engine, std::string_view method, std::string_view payload) {
  std::string text = engine.Invoke(method, payload);
  auto v = value::ParseJSON(text);
  CoreReply r;
  if (!v || !v->IsMapping()) {
    ADD_FAILURE() << "reply is no JSON object: " << text;
    return r;
  }
  r.ok = (*v)["ok"].IsBool() && (*v)["ok"].AsBool();
  if (const value::Value* d = v->Find("data")) r.data = *d;
  if (const value::Value* e = v->Find("error")) {
    r.code = (*e)["code"].AsString();
    r.message = (*e)["message"].AsString();
    r.retryable = (*e)["retryable"].IsBool() && (*e)["retryable"].AsBool();
  }
  return r;
}

// Starts nginx with servers of the suite besides its own and waits for
// wait_port as well; a peer that does not come up is deleted (null).
inline void StartNginxOrDrop(listenertest::Nginx*& nginx, const std::string& servers, uint16_t wait_port) {
  if (!nginx->Start(servers) || !zarvo::testing::WaitForTcpPort(wait_port)) {
    delete nginx;
    nginx = nullptr;
  }
}

// dnsmasq with options (its port in *port); null when it did not start.
inline zarvo::testing::Peer* StartDnsmasqPeer(const std::vector<std::string>& options, uint16_t* port) {
  auto peer = zarvo::testing::StartDnsmasq(options, port);
  return peer ? new zarvo::testing::Peer(std::move(*peer)) : nullptr;
}

}  // namespace zarvo::coreadapter::testutil
