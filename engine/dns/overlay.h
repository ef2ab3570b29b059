// Nameserver clients of the overlay networks ("tailscale://office",
// "easytier://lab") and the EDNS0 client-subnet step.
//
// The Tailscale and EasyTier outbounds register their own DNS transport
// under their proxy name when they are built; the client looks the name up
// at every query, so nameserver entries and outbounds may be made in any
// order and an outbound rebuilt later is picked up without rebuilding the
// client.
#pragma once

#include <functional>
#include <string>

#include "engine/common/netip/netip.h"
#include "engine/dns/client.h"

namespace zarvo::dns {

// Removes the registration it was returned for, and only that one: a newer
// registration of the same name stays. Calling it again does nothing.
using UnregisterFunc = std::function<void()>;

UnregisterFunc RegisterTailscaleDnsClient(std::string name, ClientPtr client);
UnregisterFunc RegisterEasyTierDnsClient(std::string name, ClientPtr client);

// Clients of the entries "tailscale://<name>" and "easytier://<name>".
// Without a registered transport a query fails with
// `proxy "<name>" does not provide Tailscale DNS` (EasyTier likewise).
ClientPtr NewTailscaleDnsClient(std::string name);
ClientPtr NewEasyTierDnsClient(std::string name);

// Puts an EDNS0 client-subnet option for prefix into query. An existing
// option is kept (false) unless override is set, in which case its family,
// source prefix length and address are replaced (its scope stays). Without
// an OPT record one is appended to the additional records (owner ".", class
// and TTL 0). Returns true when the option was written.
bool SetEdns0Subnet(Msg& query, const netip::Prefix& prefix, bool override);

}  // namespace zarvo::dns
