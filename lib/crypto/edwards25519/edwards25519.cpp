/*
 * Implements the curve group on top of a small field layer that works on five 51-bit limbs. Field
 * operations return carried limbs, so their results can be fed straight into the next operation,
 * and only ToBytes produces the unique reduced form that comparisons and sign tests rely on.
 * Points stay in extended coordinates through addition and doubling, which avoids a field
 * inversion until Encode. Decode recovers x from y with a fixed power and the constants from K(),
 * and ScalarMult combines doublings with a masked table lookup. Scalar addition and reduction mod
 * l are handed to libsodium.
 */
#include "lib/crypto/edwards25519/edwards25519.h"

#include <sodium.h>

#include <cstring>

namespace zarvo::edwards25519 {
namespace {

__extension__ typedef unsigned __int128 u128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

// ---- field arithmetic mod p = 2^255 - 19, limbs kept below about 2^52 ----

Fe FeZero() { return Fe{{0, 0, 0, 0, 0}}; }
Fe FeOne() { return Fe{{1, 0, 0, 0, 0}}; }

// One pass from limb 0 to limb 4. The carry out of limb 4 has weight 2^255, which equals 19 mod p,
// so it returns to limb 0 times 19. Limb 0 may therefore end slightly above 51 bits, and the value
// may still be p or more.
Fe Carry(Fe a) {
  uint64_t c;
  c = a.v[0] >> 51; a.v[0] &= kMask51; a.v[1] += c;
  c = a.v[1] >> 51; a.v[1] &= kMask51; a.v[2] += c;
  c = a.v[2] >> 51; a.v[2] &= kMask51; a.v[3] += c;
  c = a.v[3] >> 51; a.v[3] &= kMask51; a.v[4] += c;
  c = a.v[4] >> 51; a.v[4] &= kMask51; a.v[0] += c * 19;
  return a;
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + b.v[i];
  return Carry(r);
}

// a - b computed as a + 4p - b so no limb goes negative.
Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  // The constants are 4p spread over the limbs: 4 * (2^51 - 19) here and 4 * (2^51 - 1) for the
  // others. Each is close to 2^53, so a limb of b up to about 2^52 cannot make the difference
  // wrap.
  r.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4 - b.v[0];
  for (int i = 1; i < 5; i++) r.v[i] = a.v[i] + 0x1FFFFFFFFFFFFC - b.v[i];
  return Carry(r);
}

Fe Neg(const Fe& a) { return Sub(FeZero(), a); }

Fe Mul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  // A product of limbs i and j with i + j >= 5 has weight 2^255 or more and folds back with a
  // factor of 19. With limbs near 2^52 each column stays below 2^112, so its carry after the shift
  // by 51 fits in 64 bits.
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  r1 += (uint64_t)(r0 >> 51);
  r2 += (uint64_t)(r1 >> 51);
  r3 += (uint64_t)(r2 >> 51);
  r4 += (uint64_t)(r3 >> 51);
  Fe r;
  r.v[0] = (uint64_t)r0 & kMask51;
  r.v[1] = (uint64_t)r1 & kMask51;
  r.v[2] = (uint64_t)r2 & kMask51;
  r.v[3] = (uint64_t)r3 & kMask51;
  r.v[4] = (uint64_t)r4 & kMask51;
  r.v[0] += (uint64_t)(r4 >> 51) * 19;
  return Carry(r);
}

Fe Sq(const Fe& a) { return Mul(a, a); }

Fe SqN(Fe a, int n) {
  for (int i = 0; i < n; i++) a = Sq(a);
  return a;
}

// z^(2^250 - 1), and z^11 on the side.
Fe Pow2_250_1(const Fe& z, Fe* z11) {
  Fe z2 = Sq(z);
  // z2 squared twice is z^8, and times z gives z^9. Below, z^11 squared is z^22, and times z^9
  // gives z^31, the first run of five one bits; each later step joins two such runs.
  Fe z9 = Mul(SqN(z2, 2), z);
  *z11 = Mul(z9, z2);
  Fe z_5_0 = Mul(Sq(*z11), z9);                  // 2^5 - 1
  Fe z_10_0 = Mul(SqN(z_5_0, 5), z_5_0);         // 2^10 - 1
  Fe z_20_0 = Mul(SqN(z_10_0, 10), z_10_0);      // 2^20 - 1
  Fe z_40_0 = Mul(SqN(z_20_0, 20), z_20_0);      // 2^40 - 1
  Fe z_50_0 = Mul(SqN(z_40_0, 10), z_10_0);      // 2^50 - 1
  Fe z_100_0 = Mul(SqN(z_50_0, 50), z_50_0);     // 2^100 - 1
  Fe z_200_0 = Mul(SqN(z_100_0, 100), z_100_0);  // 2^200 - 1
  return Mul(SqN(z_200_0, 50), z_50_0);          // 2^250 - 1
}

// Fermat inversion: (2^250 - 1) * 32 + 11 = 2^255 - 21 = p - 2. Zero has no inverse and comes out
// as zero. The sequence of operations is the same for every input.
Fe Invert(const Fe& z) {
  Fe z11;
  Fe t = Pow2_250_1(z, &z11);
  return Mul(SqN(t, 5), z11);  // z^(p - 2)
}

Fe Pow22523(const Fe& z) {
  Fe z11;
  Fe t = Pow2_250_1(z, &z11);
  return Mul(SqN(t, 2), z);  // z^((p - 5) / 8)
}

// Low 255 bits, little-endian; the top bit is ignored and values >= p are
// allowed (they reduce in the arithmetic).
Fe FromBytes(const uint8_t* s) {
  auto load64 = [](const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian host (x86-64, arm64)
  };
  Fe r;
  // Limb i starts at bit 51 * i: bit 51 is byte 6 shifted by 3, bit 102 is byte 12 shifted by 6.
  // The last limb, at bit 204, is read from byte 24 with a shift of 12, because an 8-byte load
  // from byte 25 would run past the 32 bytes.
  r.v[0] = load64(s) & kMask51;
  r.v[1] = (load64(s + 6) >> 3) & kMask51;
  r.v[2] = (load64(s + 12) >> 6) & kMask51;
  r.v[3] = (load64(s + 19) >> 1) & kMask51;
  r.v[4] = (load64(s + 24) >> 12) & kMask51;
  return r;
}

// Canonical 32 bytes (fully reduced).
void ToBytes(uint8_t* out, Fe a) {
  a = Carry(Carry(a));
  // q = 1 when a >= p: add 19 and see whether bit 255 is reached.
  uint64_t q = (a.v[0] + 19) >> 51;
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  // Adding 19 and dropping bit 255 below subtracts p without a branch. For a = p the trial carry
  // runs through all limbs, q is 1, and the result is 0.
  a.v[0] += 19 * q;
  uint64_t c;
  c = a.v[0] >> 51; a.v[0] &= kMask51; a.v[1] += c;
  c = a.v[1] >> 51; a.v[1] &= kMask51; a.v[2] += c;
  c = a.v[2] >> 51; a.v[2] &= kMask51; a.v[3] += c;
  c = a.v[3] >> 51; a.v[3] &= kMask51; a.v[4] += c;
  a.v[4] &= kMask51;
  uint64_t w[4];
  w[0] = a.v[0] | (a.v[1] << 51);
  w[1] = (a.v[1] >> 13) | (a.v[2] << 38);
  w[2] = (a.v[2] >> 26) | (a.v[3] << 25);
  w[3] = (a.v[3] >> 39) | (a.v[4] << 12);
  std::memcpy(out, w, 32);
}

bool IsZero(const Fe& a) {
  uint8_t b[32];
  ToBytes(b, a);
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

// The sign of a field element is the lowest bit of its reduced form. Since p is odd, a nonzero x
// and p - x always differ in that bit.
bool IsNegative(const Fe& a) {
  uint8_t b[32];
  ToBytes(b, a);
  return b[0] & 1;
}

bool FeEqual(const Fe& a, const Fe& b) { return IsZero(Sub(a, b)); }

// r = cond ? b : a, without a branch on cond.
void CMov(Fe* r, const Fe& b, uint64_t cond) {
  // cond must be exactly 0 or 1: 1 becomes an all-ones mask and 0 an empty one, while any other
  // value would mix bits of both inputs.
  const uint64_t mask = 0 - cond;
  for (int i = 0; i < 5; i++) r->v[i] ^= mask & (r->v[i] ^ b.v[i]);
}

struct Constants {
  Fe d, d2, sqrt_m1;
};

// Derived on first use and then shared; initialization of a function-local static is thread-safe.
const Constants& K() {
  static const Constants k = [] {
    Constants c;
    Fe n = FeZero();
    n.v[0] = 121665;
    Fe m = FeZero();
    m.v[0] = 121666;
    c.d = Neg(Mul(n, Invert(m)));
    c.d2 = Add(c.d, c.d);
    // sqrt(-1) = 2^((p - 1) / 4); (p - 1) / 4 = 2^253 - 5 = (2^250 - 1) * 8 + 3.
    Fe two = FeZero();
    two.v[0] = 2;
    Fe z11;
    Fe t = Pow2_250_1(two, &z11);
    c.sqrt_m1 = Mul(SqN(t, 3), Mul(two, Sq(two)));
    return c;
  }();
  return k;
}

}  // namespace

const Error& ErrInvalidPoint() {
  static const Error e("edwards25519: invalid point encoding");
  return e;
}

Point::Point() : x_(FeZero()), y_(FeOne()), z_(FeOne()), t_(FeZero()) {}

const Point& Point::Identity() {
  static const Point p;
  return p;
}

const Point& Point::Base() {
  static const Point p = [] {
    Encoding enc;
    enc.fill(0x66);
    enc[0] = 0x58;  // y = 4/5, x even
    return *Decode(enc);
  }();
  return p;
}

Result<Point> Point::Decode(std::span<const uint8_t, 32> in) {
  const Constants& k = K();
  Fe y = FromBytes(in.data());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Fe y2 = Sq(y);
  Fe u = Sub(y2, FeOne());
  Fe v = Add(Mul(k.d, y2), FeOne());
  // x = u v^3 (u v^7)^((p - 5) / 8)
  Fe v3 = Mul(Sq(v), v);
  Fe v7 = Mul(Sq(v3), v);
  Fe x = Mul(Mul(u, v3), Pow22523(Mul(u, v7)));
  Fe vx2 = Mul(v, Sq(x));
  // The candidate x satisfies v x^2 = u or v x^2 = -u when a root exists. In the second case
  // multiplying by sqrt(-1) corrects it. For y = 1 or y = -1, u is 0 and both tests hold, but x is
  // 0 and the correction leaves it so.
  const bool root = FeEqual(vx2, u);
  const bool flipped = FeEqual(vx2, Neg(u));
  if (!root && !flipped) return Fail(ErrInvalidPoint());
  CMov(&x, Mul(x, k.sqrt_m1), flipped);
  const uint64_t want_neg = in[31] >> 7;
  // Negates x when its parity differs from the requested sign. Negating zero gives zero, so the
  // sign bit has no effect there.
  CMov(&x, Neg(x), (IsNegative(x) ? 1 : 0) ^ want_neg);
  Point p;
  p.x_ = x;
  p.y_ = Carry(y);
  p.z_ = FeOne();
  p.t_ = Mul(x, p.y_);
  return p;
}

Encoding Point::Encode() const {
  Fe zi = Invert(z_);
  Fe x = Mul(x_, zi);
  Fe y = Mul(y_, zi);
  Encoding out;
  ToBytes(out.data(), y);
  out[31] |= static_cast<uint8_t>(IsNegative(x) ? 0x80 : 0);
  return out;
}

// Unified addition for a = -1 (complete on this curve).
Point Point::operator+(const Point& o) const {
  const Constants& k = K();
  Fe a = Mul(Sub(y_, x_), Sub(o.y_, o.x_));
  Fe b = Mul(Add(y_, x_), Add(o.y_, o.x_));
  Fe c = Mul(Mul(t_, k.d2), o.t_);
  Fe d = Mul(z_, o.z_);
  d = Add(d, d);
  // The same formulas serve equal points, opposite points and the identity, so callers such as
  // ScalarMult can add without testing for special cases.
  Fe e = Sub(b, a), f = Sub(d, c), g = Add(d, c), h = Add(b, a);
  Point r;
  r.x_ = Mul(e, f);
  r.y_ = Mul(g, h);
  r.t_ = Mul(e, h);
  r.z_ = Mul(f, g);
  return r;
}

Point Point::Double() const {
  Fe a = Sq(x_);
  Fe b = Sq(y_);
  Fe c = Sq(z_);
  c = Add(c, c);
  Fe d = Neg(a);
  // (x + y)^2 - x^2 - y^2 is 2xy, obtained with a squaring instead of a multiplication. t_ is not
  // read here, but it must be set in the result because addition uses it.
  Fe e = Sub(Sub(Sq(Add(x_, y_)), a), b);
  Fe g = Add(d, b);
  Fe f = Sub(g, c);
  Fe h = Sub(d, b);
  Point r;
  r.x_ = Mul(e, f);
  r.y_ = Mul(g, h);
  r.t_ = Mul(e, h);
  r.z_ = Mul(f, g);
  return r;
}

Point Point::operator-() const {
  Point r = *this;
  r.x_ = Neg(x_);
  // t_ carries the product xy, so it changes sign together with x.
  r.t_ = Neg(t_);
  return r;
}

Point Point::operator-(const Point& o) const { return *this + (-o); }

bool Point::operator==(const Point& o) const {
  // Cross-multiplying compares X/Z and Y/Z without inverting, so the same point reached with
  // different Z values is equal.
  return FeEqual(Mul(x_, o.z_), Mul(o.x_, z_)) && FeEqual(Mul(y_, o.z_), Mul(o.y_, z_));
}

Point Point::ScalarMult(std::span<const uint8_t, 32> scalar, const Point& p) {
  // Fixed 4-bit windows from the top; the table entry is picked by a masked
  // scan so neither branches nor addresses depend on the scalar.
  Point table[16];
  table[0] = Point();
  table[1] = p;
  // table[i] holds i * p: table[6] is table[3] doubled and table[7] is table[6] + p. The branch
  // depends on the index only.
  for (int i = 2; i < 16; i++) table[i] = (i % 2 == 0) ? table[i / 2].Double() : table[i - 1] + p;
  Point acc;
  for (int i = 63; i >= 0; i--) {
    if (i != 63) acc = acc.Double().Double().Double().Double();
    // Takes the nibbles from the most significant down: i = 63 is the high half of byte 31, i = 0
    // the low half of byte 0. A zero digit still adds the identity, so each round does the same
    // work.
    const uint64_t digit = (scalar[i / 2] >> ((i % 2) * 4)) & 15;
    Point sel = table[0];
    for (uint64_t j = 1; j < 16; j++) {
      // On a match the XOR is 0 and subtracting 1 wraps to all ones, so the top bit is 1.
      // Otherwise the XOR is 1 to 15 and the top bit stays 0.
      const uint64_t eq = ((j ^ digit) - 1) >> 63;  // 1 when j == digit
      CMov(&sel.x_, table[j].x_, eq);
      CMov(&sel.y_, table[j].y_, eq);
      CMov(&sel.z_, table[j].z_, eq);
      CMov(&sel.t_, table[j].t_, eq);
    }
    acc = acc + sel;
  }
  return acc;
}

Point Point::ScalarBaseMult(std::span<const uint8_t, 32> scalar) { return ScalarMult(scalar, Base()); }

// Three doublings give 8P, which is the identity exactly when the order of P divides 8.
bool Point::IsSmallOrder() const { return Double().Double().Double() == Identity(); }

namespace {
// l, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
}  // namespace

bool IsCanonicalScalar(std::span<const uint8_t, 32> s) {
  // s < l computed as the borrow of s - l, over every byte.
  int borrow = 0;
  // Runs from the least significant byte up. For s = l every difference is 0 and no borrow is
  // left; for s = l - 1 the first byte borrows and every later byte passes it on.
  for (int i = 0; i < 32; i++) borrow = (static_cast<int>(s[i]) - kOrder[i] - borrow) < 0 ? 1 : 0;
  return borrow == 1;
}

Scalar ScalarAdd(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b) {
  Scalar r;
  crypto_core_ed25519_scalar_add(r.data(), a.data(), b.data());
  return r;
}

Scalar ScalarReduce(std::span<const uint8_t, 64> wide) {
  Scalar r;
  crypto_core_ed25519_scalar_reduce(r.data(), wide.data());
  return r;
}

}  // namespace zarvo::edwards25519
