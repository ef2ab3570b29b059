// The edwards25519 group (the curve of Ed25519) for key forms that need more
// than libsodium gives: scalars taken as they are (no clamping, zero allowed),
// the identity as a result, and the lenient point decoding most of the
// ecosystem uses (non-canonical y and small-order points are accepted).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/common/errors/errors.h"

namespace zarvo::edwards25519 {

using Encoding = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;  // little-endian

// A field element mod 2^255 - 19 in five 51-bit limbs.
struct Fe {
  uint64_t v[5];
};

// A point in extended coordinates (X:Y:Z:T) with x = X/Z, y = Y/Z, xy = T/Z.
class Point {
 public:
  // The identity (0, 1).
  Point();

  static const Point& Identity();
  static const Point& Base();

  // Decodes 32 bytes: y little-endian in the low 255 bits (values >= p are
  // reduced), the sign of x in the top bit. Fails only when no x exists for y.
  // x = 0 with the sign bit set decodes to x = 0, as the lenient decoders do.
  static Result<Point> Decode(std::span<const uint8_t, 32> in);

  // The canonical encoding (RFC 8032).
  Encoding Encode() const;

  Point operator+(const Point& o) const;
  Point operator-(const Point& o) const;
  Point operator-() const;
  bool operator==(const Point& o) const;

  // scalar * p for any 256-bit little-endian scalar, in constant time. The
  // scalar is used as it is: no clamping and no reduction.
  static Point ScalarMult(std::span<const uint8_t, 32> scalar, const Point& p);
  static Point ScalarBaseMult(std::span<const uint8_t, 32> scalar);

  // True for a point of order 1, 2, 4 or 8.
  bool IsSmallOrder() const;

 private:
  Point Double() const;

  Fe x_, y_, z_, t_;
};

// Scalars mod the group order l = 2^252 + 27742317777372353535851937790883648493.

// True when the little-endian value is below l.
bool IsCanonicalScalar(std::span<const uint8_t, 32> s);
// (a + b) mod l for any inputs.
Scalar ScalarAdd(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b);
// A 64-byte little-endian value mod l.
Scalar ScalarReduce(std::span<const uint8_t, 64> wide);

// "edwards25519: invalid point encoding"
const Error& ErrInvalidPoint();

}  // namespace zarvo::edwards25519
