// The scripted HTTP(S) fixture of the exit-IP and service-check tests
// (service_fixture.py beside this file): answers per Host and path from a
// script file the test may rewrite at any time, and logs every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::testing {

struct ServiceFixture {
  std::optional<Peer> peer;
  uint16_t port = 0;
  std::string script;  // JSON {"routes": [...]} (see the .py file)
  std::string log;     // one JSON line per request
};

// Starts the fixture on bind (TLS with cert and key when given);
// `root` is the repository's source folder, dir holds its files.
std::optional<ServiceFixture> StartServiceFixture(const std::string& root, const std::string& dir,
                                                  const std::string& script_json,
                                                  const std::string& cert = "", const std::string& key = "",
                                                  const std::string& bind = "127.0.0.1");

}  // namespace zarvo::testing
