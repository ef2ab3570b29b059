// The fixed-code nameserver client ("rcode://refused"): answers every query
// itself with one DNS response code, without any network traffic. Its answer
// is final for the batch exchange and never cached.
#pragma once

#include <string>

#include "engine/dns/client.h"

namespace zarvo::dns {

// Code names: "success", "format_error", "server_failure", "name_error",
// "not_implemented", "refused"; any other fails with
// "unsupported RCode type: <name>".
Result<ClientPtr> NewRCodeClient(std::string name);

// True for a client made by NewRCodeClient (not seen through wrappers).
bool IsRCodeClient(const Client& c);

}  // namespace zarvo::dns
