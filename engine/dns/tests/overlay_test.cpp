/*
 * Checks two helpers that act on DNS messages: clients that resolve through a named overlay
 * network, and the function that attaches a client subnet to a query. For the overlay half, a
 * scripted client that answers with its own name is registered under a proxy name, and the text
 * that comes back tells which registration served the query. For the subnet half, each changed
 * message is packed and unpacked again, so the checks read what a peer would receive. The
 * registrations live outside the clients, so the tests have to undo what they register.
 */
#include "engine/dns/overlay.h"

#include <gtest/gtest.h>

#include "tests/support/coro.h"

namespace zarvo::dns {
namespace {

// Answers with one TXT record naming itself.
class NamedClient : public Client {
 public:
  explicit NamedClient(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return "test://" + name_; }
  // The reply echoes the question through SetReply, then gets one TXT record whose text is name_,
  // so a caller can read which registration was reached.
  Task<Result<Msg>> ExchangeContext(Context, Msg q) override {
    Msg a;
    dnsmsg::SetReply(a, q);
    a.answer.push_back(dnsmsg::RR::Make(q.question[0].name, 60, dnsmsg::TXT{{name_}}));
    co_return a;
  }

 private:
  std::string name_;
};

// Returns the text of the first TXT string, or passes the client's error on. The client is a
// parameter of the coroutine and is therefore copied into its frame, which keeps it alive across
// each suspension.
Result<std::string> AskName(const ClientPtr& c) {
  return testing::Await([](ClientPtr c) -> Task<Result<std::string>> {
    Msg q;
    dnsmsg::SetQuestion(q, "node.ts.net.", dnsmsg::TypeTXT);
    auto bg = Context::Background();
    auto r = co_await c->ExchangeContext(bg, std::move(q));
    if (!r) co_return Fail(r.error());
    co_return r->answer.at(0).As<dnsmsg::TXT>()->txt.at(0);
  }(c));
}

TEST(OverlayClient, LooksTheTransportUpAtEveryQuery) {
  struct Kind {
    // Plain function pointers let both overlay kinds run through the same steps; only the scheme
    // and the label in the error text differ.
    ClientPtr (*make)(std::string);
    UnregisterFunc (*reg)(std::string, ClientPtr);
    std::string scheme, label;
  };
  const Kind kinds[] = {{NewTailscaleDnsClient, RegisterTailscaleDnsClient, "tailscale://", "Tailscale"},
                        {NewEasyTierDnsClient, RegisterEasyTierDnsClient, "easytier://", "EasyTier"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.label);
    ClientPtr c = k.make("office");
    EXPECT_EQ(c->Address(), k.scheme + "office");
    // Nothing is registered yet. Making the client still works, and the missing registration shows
    // only when a query is sent.
    auto before = AskName(c);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().Text(), "proxy \"office\" does not provide " + k.label + " DNS");

    auto first = k.reg("office", std::make_shared<NamedClient>("first"));
    EXPECT_EQ(*AskName(c), "first");  // the same client object, not rebuilt
    auto second = k.reg("office", std::make_shared<NamedClient>("second"));
    EXPECT_EQ(*AskName(c), "second");
    first();  // an older registration never removes a newer one
    EXPECT_EQ(*AskName(c), "second");
    second();
    EXPECT_FALSE(AskName(c));
    second();  // harmless twice
    first();
  }
  // The two registries are apart.
  auto ts = RegisterTailscaleDnsClient("lab", std::make_shared<NamedClient>("ts"));
  // "lab" is registered for Tailscale at this point, so the EasyTier lookup of the same name can
  // fail only if the two kinds keep separate tables.
  EXPECT_FALSE(AskName(NewEasyTierDnsClient("lab")));
  ts();
}

// Sends the message through Pack and Unpack and returns the subnet found afterwards, or a default
// one if there is none. Both output arguments are overwritten on each call, so a test can reuse
// its variables. The message must be packable, because the results are dereferenced even after a
// failed expectation.
dnsmsg::EdnsSubnet WireSubnet(const Msg& m, size_t* optCount, std::vector<uint8_t>* wire) {
  auto packed = dnsmsg::Pack(m);
  EXPECT_TRUE(packed);
  *wire = *packed;
  auto back = dnsmsg::Unpack(*packed);
  EXPECT_TRUE(back);
  *optCount = 0;
  for (const auto& rr : back->extra) *optCount += rr.type == dnsmsg::TypeOPT;
  const dnsmsg::EdnsSubnet* s = dnsmsg::FindSubnet(*back);
  return s ? *s : dnsmsg::EdnsSubnet{};
}

// Dereferences the parse result unchecked, so it is meant for valid prefix literals.
netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }

TEST(SetEdns0Subnet, AddsOverridesAndKeeps) {
  Msg q;
  dnsmsg::SetQuestion(q, "example.com.", dnsmsg::TypeA);
  size_t opts = 0;
  std::vector<uint8_t> wire;

  // No EDNS: one OPT record appears, carrying the subnet; 3 address bytes.
  Msg a = q;
  ASSERT_TRUE(SetEdns0Subnet(a, P("192.0.2.0/24"), false));
  auto s = WireSubnet(a, &opts, &wire);
  EXPECT_EQ(opts, 1u);
  EXPECT_EQ(s.family, 1);
  EXPECT_EQ(s.source_netmask, 24);
  EXPECT_EQ(s.source_scope, 0);
  EXPECT_EQ(s.address.ToString(), "192.0.2.0");
  const uint8_t opt4[] = {0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2};
  // A /24 needs just three address bytes, so the expected run ends with 192, 0, 2 and no padding
  // zero. It is searched for because its offset depends on the records before it.
  EXPECT_TRUE(std::search(wire.begin(), wire.end(), std::begin(opt4), std::end(opt4)) != wire.end());
  const dnsmsg::RR* optRR = dnsmsg::IsEdns0(a);
  ASSERT_NE(optRR, nullptr);
  EXPECT_EQ(optRR->name, ".");
  // In an OPT record the class field holds the UDP payload size and the TTL field holds flags, so
  // a newly added record announces neither.
  EXPECT_EQ(optRR->cls, 0);
  EXPECT_EQ(optRR->ttl, 0u);

  // IPv6: family 2, four address bytes for /32.
  Msg b = q;
  ASSERT_TRUE(SetEdns0Subnet(b, P("2001:db8::/32"), false));
  s = WireSubnet(b, &opts, &wire);
  EXPECT_EQ(s.family, 2);
  EXPECT_EQ(s.source_netmask, 32);
  const uint8_t opt6[] = {0, 8, 0, 8, 0, 2, 32, 0, 0x20, 0x01, 0x0d, 0xb8};
  EXPECT_TRUE(std::search(wire.begin(), wire.end(), std::begin(opt6), std::end(opt6)) != wire.end());

  // An OPT record followed by another additional record gets the option;
  // still exactly one OPT record.
  Msg c = q;
  dnsmsg::SetEdns0(c, 1232, true);
  c.extra.push_back(dnsmsg::RR::Make("extra.example.", 60, dnsmsg::A{*netip::ParseAddr("192.0.2.9")}));
  ASSERT_TRUE(SetEdns0Subnet(c, P("198.51.100.0/24"), false));
  s = WireSubnet(c, &opts, &wire);
  EXPECT_EQ(opts, 1u);
  // The size stays at two, the OPT and the A record, because the option went into the existing
  // OPT.
  EXPECT_EQ(c.extra.size(), 2u);
  EXPECT_EQ(s.address.ToString(), "198.51.100.0");

  // An existing subnet stays unless override is on.
  EXPECT_FALSE(SetEdns0Subnet(c, P("2001:db8::/48"), false));
  EXPECT_EQ(dnsmsg::FindSubnet(c)->address.ToString(), "198.51.100.0");
  // c still carries the IPv4 subnet from the step before. Override replaces it across families:
  // family 1 with /24 becomes family 2 with /48, still in a single OPT record.
  ASSERT_TRUE(SetEdns0Subnet(c, P("2001:db8::/48"), true));
  s = WireSubnet(c, &opts, &wire);
  EXPECT_EQ(opts, 1u);
  EXPECT_EQ(s.family, 2);
  EXPECT_EQ(s.source_netmask, 48);
  EXPECT_EQ(s.address.ToString(), "2001:db8::");
}

}  // namespace
}  // namespace zarvo::dns
