// The Shadowsocks servers behind the "shadowsocks" inbound and the legacy
// "ss-config" listener. One entry, two forms: the server proper runs a
// service of lib/shadowsocks ("none", the AEAD and 2022 methods, a
// multi-user table); the classic server runs the engine's own cipher
// layer (stream ciphers, "DUMMY", any spelling of a method the table
// knows). New picks the form from the record's method.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::sing_shadowsocks {

// How long a client that failed (wrong key, replayed salt, bad timestamp,
// unreadable request) may stay silent before its connection is closed;
// until then its bytes are read and discarded, and nothing is answered.
inline constexpr std::chrono::seconds kDrainIdle{60};

// The UDP sessions of the services end after this long without a datagram.
inline constexpr std::chrono::seconds kUDPTimeout{300};

// The service form's method lists (exact, case-sensitive names).
bool IsAeadMethod(std::string_view method);
bool Is2022Method(std::string_view method);

// Starts the server for cfg on every address of cfg.Listen: TCP, and UDP
// when cfg.Udp is on. Without additions flows carry the in-name
// "DEFAULT-SHADOWSOCKS" and empty special rules. A method the services do
// not know goes to NewClassic. On failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(const sing::ShadowsocksServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

// The classic server: the cipher of cfg.Cipher from the engine's table
// ("cipher not supported" for an unknown one).
Result<sing::MultiAddrListenerPtr> NewClassic(const sing::ShadowsocksServer& cfg,
                                              std::shared_ptr<constant::InboundListenConfig> lc,
                                              constant::TunnelPtr tunnel, inbound::Additions additions);

// The length of the SOCKS-form address that leads a classic datagram: 7
// for type 1, 19 for type 4, 4 plus the name's length for type 3; 0 when
// the datagram is empty, shorter than its address or of another type.
size_t UDPAddrLen(std::span<const uint8_t> datagram);

}  // namespace zarvo::sing_shadowsocks
