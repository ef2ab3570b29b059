/*
 * Turns the REALITY settings of a proxy entry from text into the fixed-size binary form of the TLS
 * layer. The field table fills the record from configuration, and Parse then decodes the base64
 * key and the hex short id into a new config.
 */
#include "engine/adapter/outbound/reality.h"

#include <algorithm>

#include "engine/common/text/encoding.h"

namespace zarvo::outbound {

const structure::RecordInfo& RealityOptions::Fields() {
  using S = RealityOptions;
  static const structure::RecordInfo info(
      "RealityOptions", {
                            structure::Field<&S::PublicKey>("PublicKey", R"(proxy:"public-key")"),
                            structure::Field<&S::ShortID>("ShortID", R"(proxy:"short-id,omitempty")"),
                            structure::Field<&S::SupportX25519MLKEM768>(
                                "SupportX25519MLKEM768", R"(proxy:"support-x25519mlkem768,omitempty")"),
                        });
  return info;
}

// The empty-key test comes first, so without a key the short id is not even checked.
Result<std::shared_ptr<const tls::RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return nullptr;
  auto c = std::make_shared<tls::RealityConfig>();
  c->SupportX25519MLKEM768 = SupportX25519MLKEM768;

  auto key = text::RawURLEncoding.DecodeString(PublicKey);
  if (!key || key->size() != c->PublicKey.size()) return Fail(Error("invalid REALITY public key"));
  // Any 32 bytes are an X25519 public key: nothing to refuse here.
  std::copy(key->begin(), key->end(), c->PublicKey.begin());

  // Two hex digits make one byte, so this bound keeps the copy below inside the array. A shorter
  // id fills just its front.
  if (ShortID.size() / 2 > c->ShortID.size()) return Fail(Error("invalid REALITY short id"));
  auto id = text::HexDecode(ShortID);
  if (!id) return Fail(Error("invalid REALITY short ID"));
  std::copy(id->begin(), id->end(), c->ShortID.begin());
  return c;
}

}  // namespace zarvo::outbound
