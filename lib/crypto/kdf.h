// HMAC (RFC 2104) and HKDF (RFC 5869) over OpenSSL's digests, for the
// protocols that derive session keys from a shared secret.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

enum class Digest { MD5, SHA1, SHA256, SHA384, SHA512 };

// Output size of the digest in bytes.
size_t DigestSize(Digest d);

// The plain digest of data.
std::vector<uint8_t> Hash(Digest d, ConstBytes data);

// HMAC of data under key.
std::vector<uint8_t> Hmac(Digest d, ConstBytes key, ConstBytes data);

// HKDF: extract with salt (empty means a zero block), then expand with info
// to fill out. out may be at most 255 digests long.
void Hkdf(Digest d, ConstBytes secret, ConstBytes salt, ConstBytes info, Bytes out);

// The two halves of HKDF, for protocols that keep the pseudorandom key.
std::vector<uint8_t> HkdfExtract(Digest d, ConstBytes secret, ConstBytes salt);
void HkdfExpand(Digest d, ConstBytes prk, ConstBytes info, Bytes out);

}  // namespace zarvo::crypto
