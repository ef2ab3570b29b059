// The configuration text of the device ("key=value" lines, keys in hex).
#include <charconv>

#include "lib/wireguard/device.h"
#include "lib/wireguard/peer.h"

namespace zarvo::wireguard {

namespace {

// The error of a line: the key only, since values carry secrets.
Error Bad(std::string_view key) { return Errorf("IpcSet: invalid value for key {}", key); }

// Takes exactly 64 hex digits, in either case, and gives nullopt for any other length or
// character, so the caller can fail with the key's name alone. The first digit of a pair is the
// high half: "1f" has hi 1 and lo 15 and becomes 0x1f.
std::optional<Key> HexKey(std::string_view v) {
  if (v.size() != 64) return std::nullopt;
  Key k;
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(v[2 * i]), lo = nib(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

// The whole text must be one decimal number no larger than max. "12x" stops before the end and is
// refused, as are an empty value, a minus sign and a number that overflows 64 bits.
std::optional<uint64_t> Number(std::string_view v, uint64_t max) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n > max) return std::nullopt;
  return n;
}

}  // namespace

// Lines take effect as they are read, so after a failure those before the bad one stay applied.
// The first public_key ends the device section; from there on a line belongs to the peer named
// last.
Result<void> Device::IpcSet(std::string_view text) {
  Peer* peer = nullptr;
  bool created = false, skipping = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Error("IpcSet: a line without '='"));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = HexKey(value);
      if (!k) return Fail(Bad(key));
      peer = nullptr;
      // A skipped section ends here, and a peer found below counts as not created.
      created = skipping = false;
      for (auto& p : peers_)
        if (p->cfg.public_key == *k) peer = p.get();
      if (!peer) {
        PeerConfig c;
        c.public_key = *k;
        // AddPeer's result indexes peers_. The raw pointer survives growth of the list because the
        // peers sit behind unique_ptr.
        peer = peers_[AddPeer(std::move(c))].get();
        created = true;
      }
      continue;
    }
    if (skipping) continue;  // the section of a peer an update must not create
    if (!peer) {
      // Device keys.
      if (key == "private_key") {
        auto k = HexKey(value);
        if (!k) return Fail(Bad(key));
        SetPrivateKey(*k);
      } else if (key == "listen_port" || key == "fwmark") {
        // Checked for range and then dropped: nothing here stores either value.
        if (!Number(value, key == "listen_port" ? 65535 : 0xffffffff)) return Fail(Bad(key));
      } else if (key == "jc" || key == "jmin" || key == "jmax" || key == "s1" || key == "s2") {
        auto n = Number(value, key == "jc" ? 128 : 1280);
        if (!n) return Fail(Bad(key));
        int v = static_cast<int>(*n);
        (key == "jc" ? amnezia_.jc : key == "jmin" ? amnezia_.jmin : key == "jmax" ? amnezia_.jmax
                                     : key == "s1" ? amnezia_.s1 : amnezia_.s2) = v;
      } else if (key == "h1" || key == "h2" || key == "h3" || key == "h4") {
        auto n = Number(value, 0xffffffff);
        if (!n || *n == 0) return Fail(Bad(key));
        (key == "h1" ? amnezia_.h1 : key == "h2" ? amnezia_.h2 : key == "h3" ? amnezia_.h3 : amnezia_.h4) =
            static_cast<uint32_t>(*n);
      } else if (key == "replace_peers") {
        if (value != "true") return Fail(Bad(key));
        peers_.clear();
      } else {
        return Fail(Errorf("IpcSet: unknown key {}", key));
      }
      continue;
    }
    if (key == "update_only" || key == "remove") {
      if (value != "true") return Fail(Bad(key));
      // An update touches existing peers only; a removal ends the section.
      if (key == "update_only" && !created) continue;
      // Frees the peer, so the pointer is cleared below and the rest of its section skipped. With
      // update_only this undoes the creation made by the section's own public_key line.
      std::erase_if(peers_, [&](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
      // Peer::index must match the position in peers_, and the peers behind the erased one have
      // moved down.
      for (size_t i = 0; i < peers_.size(); ++i) peers_[i]->index = i;
      peer = nullptr;
      skipping = true;
    } else if (key == "endpoint") {
      auto ap = netip::ParseAddrPort(value);
      if (!ap) return Fail(Bad(key));
      peer->cfg.endpoint = netip::AddrPort(ap->addr().Unmap(), ap->port());
    } else if (key == "preshared_key") {
      auto k = HexKey(value);
      if (!k) return Fail(Bad(key));
      peer->cfg.preshared_key = *k;
    } else if (key == "persistent_keepalive_interval") {
      auto n = Number(value, 65535);
      if (!n) return Fail(Bad(key));
      peer->cfg.persistent_keepalive = std::chrono::seconds(*n);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Fail(Bad(key));
      peer->cfg.allowed_ips.clear();
    } else if (key == "allowed_ip") {
      auto p = netip::ParsePrefix(value);
      if (!p) return Fail(Bad(key));
      peer->cfg.allowed_ips.push_back(p->Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return Fail(Bad(key));
    } else {
      return Fail(Errorf("IpcSet: unknown key {}", key));
    }
  }
  // The four types must tell the messages apart, and an initiation must
  // not look like a response.
  const Amnezia& a = amnezia_;
  // Reached when all lines have passed; the error names h1 whichever two are equal.
  if (a.h1 == a.h2 || a.h1 == a.h3 || a.h1 == a.h4 || a.h2 == a.h3 || a.h2 == a.h4 || a.h3 == a.h4)
    return Fail(Bad("h1"));
  if (a.jmin > a.jmax) return Fail(Bad("jmin"));
  // Padded lengths must differ too: s1=0 and s2=56 give 148 for both and are refused. With no
  // padding the lengths are 148 and 92.
  if ((a.s1 != 0 || a.s2 != 0) && static_cast<size_t>(a.s1) + kInitiationSize == static_cast<size_t>(a.s2) + kResponseSize)
    return Fail(Bad("s2"));
  return {};
}

}  // namespace zarvo::wireguard
