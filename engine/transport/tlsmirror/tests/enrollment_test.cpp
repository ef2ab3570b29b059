#include <gtest/gtest.h>

#include "engine/transport/tlsmirror/enrollment.h"
#include "engine/transport/tlsmirror/tests/testutil.h"

namespace zarvo::tlsmirror {
namespace {

using testutil::Buf;
using testutil::Fill;
using testutil::TestKey;

TEST(Enrollment, RequestDecoding) {
  EnrollmentRequest full;
  full.serverIdentifier.assign(16, 1);
  full.clientRandom.assign(32, 2);
  full.serverRandom.assign(32, 3);
  Buf valid = MarshalEnrollmentRequest(full);
  Buf withField6 = valid;
  withField6.insert(withField6.end(), {0x32, 0x02, 9, 9});
  const std::string wire = "tlsmirror: unsupported enrollment protobuf wire type ";
  struct Case {
    const char* name;
    Buf in;
    std::string err;  // empty: decodes
  } cases[] = {
      {"empty", {}, ""},
      {"tag without length", {0x0A}, "unexpected EOF"},
      {"length past the end", {0x12, 0x05, 0x01}, "unexpected EOF"},
      {"11-byte varint",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       "tlsmirror: invalid protobuf varint"},
      {"field 0", {0x02, 0x00}, "tlsmirror: invalid protobuf field number"},
      {"wire type 6", {0x0E}, wire + "6"},
      {"wire type 7", {0x0F}, wire + "7"},
      {"nested groups", {0x0B, 0x13, 0x08, 0x01, 0x14, 0x0C}, ""},
      {"mismatched end group", {0x0B, 0x14}, "tlsmirror: mismatched protobuf end group"},
      {"lone end group", {0x0C}, "tlsmirror: unexpected protobuf end group"},
      {"field 0 in a group", {0x0B, 0x00}, "tlsmirror: invalid protobuf field number"},
      {"fixed64 short", {0x09, 1, 2, 3}, "unexpected EOF"},
      {"field 6 ignored", withField6, ""},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalEnrollmentRequest(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    }
  }
  auto back = UnmarshalEnrollmentRequest(withField6);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serverIdentifier, full.serverIdentifier);
  EXPECT_EQ(back->clientRandom, full.clientRandom);
  EXPECT_EQ(back->serverRandom, full.serverRandom);
  EXPECT_EQ(valid[0], 0x0A);
  EXPECT_EQ(valid.size(), 2u + 16 + 2 + 32 + 2 + 32);
}

TEST(Enrollment, ResponseDecoding) {
  struct Case {
    Buf in;
    bool enrolled;
  } cases[] = {
      {{}, false},           {{0x08, 0x01}, true},
      {{0x08, 0x00}, false}, {{0x08, 0x01, 0x08, 0x00}, false},
      {{0x10, 0x01}, false}, {{0x0A, 0x01, 0x01, 0x08, 0x02}, true},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalEnrollmentResponse(c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.enrolled);
  }
  EXPECT_EQ(MarshalEnrollmentResponse(true), (Buf{0x08, 0x01}));
  EXPECT_TRUE(MarshalEnrollmentResponse(false).empty());
}

TEST(Enrollment, ProcessorRegistersUntilRemoved) {
  EnrollmentRegistry reg;
  auto p = reg.ProcessorFor(TestKey());
  EXPECT_EQ(p, reg.ProcessorFor(TestKey()));
  auto remove = p->Add(nullptr, Fill(1), Fill(2));
  ASSERT_TRUE(remove);
  EXPECT_EQ(p->Add(nullptr, Fill(1), Fill(2)).error().Text(),
            "tlsmirror: enrollment connection already exists");
  EnrollmentRequest req;
  req.clientRandom.assign(32, 1);
  req.serverRandom.assign(32, 2);
  EXPECT_TRUE(*p->Verify(req));
  (*remove)();
  EXPECT_FALSE(*p->Verify(req));
  req.clientRandom.resize(31);
  EXPECT_EQ(p->Verify(req).error().Text(), "tlsmirror: enrollment request is missing handshake random");
}

TEST(Enrollment, ContextMarks) {
  auto id = *DeriveEnrollmentServerIdentifier(TestKey());
  auto other = id;
  other[0] ^= 1;
  auto bg = async::Context::Background();
  EXPECT_FALSE(IsLoopbackProtectionEnabled(bg, id));
  EXPECT_TRUE(IsLoopbackProtectionEnabled(WithLoopbackProtection(bg, id, true), id));
  EXPECT_FALSE(IsLoopbackProtectionEnabled(WithLoopbackProtection(bg, id, false), id));
  EXPECT_FALSE(IsLoopbackProtectionEnabled(WithLoopbackProtection(bg, other, true), id));
  EXPECT_FALSE(IsConnectionEnrollmentBypassed(bg));
  EXPECT_TRUE(IsConnectionEnrollmentBypassed(WithEnrollmentBypass(bg, true)));
}

}  // namespace
}  // namespace zarvo::tlsmirror
