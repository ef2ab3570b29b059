// Calling a core object in a test and reading its reply envelope.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core-adapter/engine.h"
#include "engine/common/value/json.h"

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

}  // namespace zarvo::coreadapter::testutil
