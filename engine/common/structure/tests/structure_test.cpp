/*
 * Checks the option decoder from the outside: small YAML or JSON texts are parsed into generic
 * values, decoded into sample records, and then both the exact error text and the resulting fields
 * are compared. Most cases go through DecodeProxy, which puts a few extra keys on top of a valid
 * base document and returns the record together with its error. The record comes back even after a
 * failure, because the decoder is expected to keep whatever it could fill. Tests that need other
 * tags, nested list types or squash rules declare their own records and call Decoder directly. A
 * Decoder only points at its DecoderOption, so options are held in named or static objects that
 * outlive it.
 */
#include "engine/common/structure/structure.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/structure/netip_codec.h"
#include "engine/common/value/yaml.h"

namespace zarvo::structure {
namespace {

// Carries its keys under two tag names, so the same record can be embedded in a record read with
// the "proxy" tag and in one read with the "group" tag.
struct BasicOpt {
  std::string interface_name;
  int routing_mark = 0;
  static const RecordInfo& Fields() {
    using S = BasicOpt;
    // Built on the first call and shared afterwards. FieldDesc keeps string views of the names and
    // tags, so these must be literals or other text that lives as long as the description.
    static const RecordInfo info(
        "BasicOpt",
        {
            Field<&S::interface_name>("Interface",
                                      R"(proxy:"interface-name,omitempty" group:"interface-name,omitempty")"),
            Field<&S::routing_mark>("RoutingMark",
                                    R"(proxy:"routing-mark,omitempty" group:"routing-mark,omitempty")"),
        });
    return info;
  }
};

// Reached through the "ws-opts" key, which lets the table check that names in messages grow with
// depth, as in ws-opts.headers[Host].
struct WsOpts {
  std::string path;
  std::map<std::string, std::string> headers;
  static const RecordInfo& Fields() {
    using S = WsOpts;
    static const RecordInfo info("WsOpts", {
                                               Field<&S::path>("Path", R"(proxy:"path,omitempty")"),
                                               Field<&S::headers>("Headers", R"(proxy:"headers,omitempty")"),
                                           });
    return info;
  }
};

// Has one member for each conversion rule under test. The non-empty defaults matter: they show
// whether the decoder replaced a value, merged into it or left it alone. Changing one means
// changing the expectations that name it.
struct ProxyOpt {
  BasicOpt basic;
  std::string name;
  // Differs from the "s.example" that DecodeProxy supplies, so a test can tell a kept default from
  // a decoded value.
  std::string server = "default.example";
  int port = 0;
  bool skip_cert_verify = false;
  std::vector<std::string> alpn;
  // Stays empty until the document gives a non-null value. DecodeValue allocates the record before
  // decoding into it, so a nested failure still leaves it present.
  std::optional<WsOpts> ws_opts;
  uint16_t uport = 0;
  // The narrow range, -128 to 127, makes it easy to reach the range check with small numbers.
  int8_t tiny = 0;
  uint64_t big = 0;
  std::string text;
  std::vector<uint8_t> key;
  std::vector<int> nums;
  // DecodeMap inserts into the existing map, so this entry must survive any input that does not
  // name "Keep". The default of the list below is replaced as a whole instead.
  std::map<std::string, std::string> headers = {{"Keep", "me"}};
  std::vector<std::string> list = {"default"};
  double ratio = 0;
  float ratio32 = 0;
  std::string internal = "untouched";
  std::string hidden = "hidden";
  value::Value extra;
  netip::Addr ip;

  static const RecordInfo& Fields() {
    using S = ProxyOpt;
    // Name, Server and Port carry no omitempty, which makes them the required keys; the tests
    // expect a missing one to be reported. A new field without omitempty would make the base
    // documents in DecodeProxy incomplete and change nearly every expected error.
    static const RecordInfo info(
        "ProxyOpt",
        {
            Embed<&S::basic>("BasicOpt"),
            Field<&S::name>("Name", R"(proxy:"name")"),
            Field<&S::server>("Server", R"(proxy:"server")"),
            Field<&S::port>("Port", R"(proxy:"port")"),
            Field<&S::skip_cert_verify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
            Field<&S::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
            Field<&S::ws_opts>("WSOpts", R"(proxy:"ws-opts,omitempty")"),
            Field<&S::uport>("UPort", R"(proxy:"uport,omitempty")"),
            Field<&S::tiny>("Tiny", R"(proxy:"tiny,omitempty")"),
            Field<&S::big>("Big", R"(proxy:"big,omitempty")"),
            Field<&S::text>("Text", R"(proxy:"text,omitempty")"),
            Field<&S::key>("Key", R"(proxy:"key,omitempty")"),
            Field<&S::nums>("Nums", R"(proxy:"nums,omitempty")"),
            Field<&S::headers>("Headers", R"(proxy:"headers,omitempty")"),
            Field<&S::list>("List", R"(proxy:"list,omitempty")"),
            Field<&S::ratio>("Ratio", R"(proxy:"ratio,omitempty")"),
            Field<&S::ratio32>("Ratio32", R"(proxy:"ratio32,omitempty")"),
            Field<&S::internal>("Internal", R"(proxy:"-")"),
            Internal<&S::hidden>("hidden", R"(proxy:"hidden,omitempty")"),
            Field<&S::extra>("Extra", R"(proxy:"extra,omitempty")"),
            Field<&S::ip>("IP", R"(proxy:"ip,omitempty")"),
        });
    return info;
  }
};

// Returns a static object because it serves as a default argument and the decoder keeps its
// address. YamlScalars is not listed and so stays false.
const DecoderOption& ProxyDecoderOption() {
  static const DecoderOption opt{"proxy", true, DashKeyRewriter()};
  return opt;
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. Text that does
// not parse marks the test as failed and yields a null value.
value::Value Yaml(const std::string& text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : value::Value();
}

struct Outcome {
  ProxyOpt opt;
  std::string err;  // "" on success
};

// Decodes `extra_yaml` on top of the required keys (a port line in it
// replaces the default one: duplicate keys are errors in YAML).
Outcome DecodeProxy(const std::string& extra_yaml, const DecoderOption& o = ProxyDecoderOption(),
                    std::string base = "") {
  // An empty base selects the default, so a caller that wants to leave out a required key must
  // pass its own non-empty base. Only the start of the extra text is examined: a port line has to
  // come first, otherwise it would collide with "port: 1".
  if (base.empty())
    base = extra_yaml.starts_with("port:") ? "name: p\nserver: s.example\n"
                                           : "name: p\nserver: s.example\nport: 1\n";
  // The record starts with its member defaults, and decoding writes over them.
  Outcome out;
  value::Value doc = Yaml(base + extra_yaml);
  // The top-level record is decoded under the name "", which is why messages say 'port' without a
  // prefix and report unset keys for ''.
  auto r = Decoder(o).Decode(doc.AsMapping(), &out.opt);
  if (!r) out.err = r.error().Text();
  return out;
}

TEST(Decoder, ConversionsAndErrorsTable) {
  // An err ending in ": " is compared as a prefix, any other as the whole text. An empty check is
  // skipped.
  struct Case {
    std::string yaml;
    std::string err;
    std::function<void(const ProxyOpt&)> check;
  };
  // Three number cases traced: 443.9 into port is a float, accepted under weak typing and
  // truncated to 443. 300 into tiny is above 127 and is refused. NaN fails both comparisons in
  // DecodeInt, and the negated condition turns that into an out-of-range error instead of an
  // undefined cast.
  const std::vector<Case> cases = {
      // Weak integer text, by Go's literal rules.
      {"port: '8080'", "", [](const ProxyOpt& o) { EXPECT_EQ(o.port, 8080); }},
      {"port: '0x1F'", "", [](const ProxyOpt& o) { EXPECT_EQ(o.port, 31); }},
      {"port: '010'", "", [](const ProxyOpt& o) { EXPECT_EQ(o.port, 8); }},
      {"port: '1_000'", "", [](const ProxyOpt& o) { EXPECT_EQ(o.port, 1000); }},
      {"port: '08'", R"(cannot parse 'port' as int: strconv.ParseInt: parsing "08": invalid syntax)",
       nullptr},
      {"port: 443.9", "", [](const ProxyOpt& o) { EXPECT_EQ(o.port, 443); }},
      {"port: [1]", "'port' expected type 'int', got unconvertible type 'slice'", nullptr},
      {"port: true", "'port' expected type 'int', got unconvertible type 'bool'", nullptr},
      // Booleans: numbers under weak typing, never text.
      {"skip-cert-verify: 1", "", [](const ProxyOpt& o) { EXPECT_TRUE(o.skip_cert_verify); }},
      {"skip-cert-verify: 0", "", [](const ProxyOpt& o) { EXPECT_FALSE(o.skip_cert_verify); }},
      {"skip-cert-verify: true", "", [](const ProxyOpt& o) { EXPECT_TRUE(o.skip_cert_verify); }},
      {"skip-cert-verify: 'true'", "'skip-cert-verify' expected type 'bool', got unconvertible type 'string'",
       nullptr},
      {"skip-cert-verify: 1.0", "'skip-cert-verify' expected type 'bool', got unconvertible type 'float64'",
       nullptr},
      // Text from numbers.
      {"text: 1.5", "", [](const ProxyOpt& o) { EXPECT_EQ(o.text, "1.5E+00"); }},
      {"text: 100.0", "", [](const ProxyOpt& o) { EXPECT_EQ(o.text, "1E+02"); }},
      {"text: 0.25", "", [](const ProxyOpt& o) { EXPECT_EQ(o.text, "2.5E-01"); }},
      {"text: 443", "", [](const ProxyOpt& o) { EXPECT_EQ(o.text, "443"); }},
      {"text: 18446744073709551615", "",
       [](const ProxyOpt& o) { EXPECT_EQ(o.text, "18446744073709551615"); }},
      {"text: true", "'text' expected type 'string', got unconvertible type 'bool'", nullptr},
      {"text: {a: 1}", "'text' expected type 'string', got unconvertible type 'map'", nullptr},
      // Unsigned targets: text is range-checked by the literal reader...
      {"uport: '70000'",
       R"(cannot parse 'uport' as int: strconv.ParseUint: parsing "70000": value out of range)", nullptr},
      {"uport: '-1'", R"(cannot parse 'uport' as int: strconv.ParseUint: parsing "-1": invalid syntax)",
       nullptr},
      {"uport: 65535", "", [](const ProxyOpt& o) { EXPECT_EQ(o.uport, 65535); }},
      // ...and numbers are refused out of range instead of keeping the low bits.
      {"uport: -1", "'uport' value -1 out of range for type 'uint16'", nullptr},
      {"uport: 70000", "'uport' value 70000 out of range for type 'uint16'", nullptr},
      {"tiny: 300", "'tiny' value 300 out of range for type 'int8'", nullptr},
      {"tiny: -128", "", [](const ProxyOpt& o) { EXPECT_EQ(o.tiny, -128); }},
      {"tiny: 1e10", "'tiny' value 1e+10 out of range for type 'int8'", nullptr},
      {"port: .nan", "'port' value NaN out of range for type 'int'", nullptr},
      {"big: 18446744073709551615", "", [](const ProxyOpt& o) { EXPECT_EQ(o.big, UINT64_MAX); }},
      {"big: -1", "'big' value -1 out of range for type 'uint64'", nullptr},
      {"port: 18446744073709551615", "'port' value 18446744073709551615 out of range for type 'int'",
       nullptr},
      // Floating point.
      {"ratio: '1.5'", "", [](const ProxyOpt& o) { EXPECT_EQ(o.ratio, 1.5); }},
      {"ratio: 3", "", [](const ProxyOpt& o) { EXPECT_EQ(o.ratio, 3.0); }},
      {"ratio: 'x'", R"(cannot parse 'ratio' as int: strconv.ParseFloat: parsing "x": invalid syntax)",
       nullptr},
      {"ratio32: '1e40'",
       R"(cannot parse 'ratio32' as int: strconv.ParseFloat: parsing "1e40": value out of range)", nullptr},
      {"ratio: true", "'ratio' expected type 'float64', got unconvertible type 'bool'", nullptr},
      // Lists.
      {"alpn: h2", "'alpn' is not a slice", nullptr},
      {"alpn: [h2, 'http/1.1']", "",
       [](const ProxyOpt& o) {
         // The extra parentheses are required: the preprocessor does not treat braces as grouping,
         // so the comma in the list would otherwise split the macro argument.
         EXPECT_EQ(o.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
       }},
      {"nums: [1, ~, 3]", "",
       [](const ProxyOpt& o) {
         // DecodeSlice sizes the new list to three zeros first and, under weak typing, skips the
         // null at index 1, so a 0 remains there and later elements keep their positions.
         EXPECT_EQ(o.nums, (std::vector<int>{1, 0, 3}));
       }},
      {"nums: [1, x, 3]", R"(cannot parse 'nums[1]' as int: strconv.ParseInt: parsing "x": invalid syntax)",
       nullptr},
      {"list: [a]", "", [](const ProxyOpt& o) { EXPECT_EQ(o.list, (std::vector<std::string>{"a"})); }},
      {"list: []", "", [](const ProxyOpt& o) { EXPECT_TRUE(o.list.empty()); }},
      {"key: aGVsbG8=", "",
       [](const ProxyOpt& o) { EXPECT_EQ(std::string(o.key.begin(), o.key.end()), "hello"); }},
      {"key: '###'", "try decode 'key' by base64 error: illegal base64 data at input byte 0", nullptr},
      {"key: [1, 2]", "",
       [](const ProxyOpt& o) {
         // Only text input takes the Base64 path of a byte vector. A list goes element by element
         // through the unsigned rule, with the 8-bit range check.
         EXPECT_EQ(o.key, (std::vector<uint8_t>{1, 2}));
       }},
      // Maps: a default map keeps what the input does not name.
      {"headers: {A: b}", "",
       [](const ProxyOpt& o) {
         // "A" is added next to the default "Keep" entry, since DecodeMap never clears its target.
         EXPECT_EQ(o.headers, (std::map<std::string, std::string>{{"A", "b"}, {"Keep", "me"}}));
       }},
      {"headers: {Host: ~, A: b}", "filed headers[Host] invalid",
       [](const ProxyOpt& o) { EXPECT_EQ(o.headers.at("A"), "b"); }},
      {"headers: {}", "", [](const ProxyOpt& o) { EXPECT_EQ(o.headers.size(), 1u); }},
      {"headers: [a]", "'headers' expected a map, got 'slice'", nullptr},
      {"headers: {n: 1, m: true}", "'headers[m]' expected type 'string', got unconvertible type 'bool'",
       [](const ProxyOpt& o) { EXPECT_EQ(o.headers.at("n"), "1"); }},
      // Nested records and their names.
      {"ws-opts: {path: /ws, headers: {Host: ~}}", "filed ws-opts.headers[Host] invalid",
       [](const ProxyOpt& o) {
         // Guards the dereference below; on failure it leaves only this lambda, and the table loop
         // continues.
         ASSERT_TRUE(o.ws_opts);
         // The path is kept although the headers of the same record failed, because errors are
         // gathered rather than ending the record at the first one.
         EXPECT_EQ(o.ws_opts->path, "/ws");
       }},
      {"ws-opts: /ws", "'ws-opts' expected a map, got 'string'", nullptr},
      {"ws-opts: ~", "", [](const ProxyOpt& o) { EXPECT_FALSE(o.ws_opts); }},
      // Embedded records are squashed into their parent.
      {"interface-name: eth0\nrouting-mark: '0x10'", "",
       [](const ProxyOpt& o) {
         EXPECT_EQ(o.basic.interface_name, "eth0");
         // The text '0x10' is read with its base prefix, giving 16.
         EXPECT_EQ(o.basic.routing_mark, 16);
       }},
      // The any-value kind keeps the input; text-settable types parse themselves.
      {"extra: {a: [1, x]}", "", [](const ProxyOpt& o) { EXPECT_EQ(o.extra["a"][1].AsString(), "x"); }},
      {"ip: 192.0.2.1", "", [](const ProxyOpt& o) { EXPECT_EQ(o.ip.ToString(), "192.0.2.1"); }},
      {"ip: 1", "cannot parse 'ip' as netip.Addr: ", nullptr},  // prefix; the cause follows
      // Skipped fields and unknown keys.
      {"internal: x\nInternal: y", "", [](const ProxyOpt& o) { EXPECT_EQ(o.internal, "untouched"); }},
      {"hidden: x", "", [](const ProxyOpt& o) { EXPECT_EQ(o.hidden, "hidden"); }},
      {"no-such-key: 1", "", nullptr},
      // Several failures in one record are joined by ",".
      {"port: x\nalpn: h2",
       R"(cannot parse 'port' as int: strconv.ParseInt: parsing "x": invalid syntax,'alpn' is not a slice)",
       nullptr},
  };
  for (const auto& tc : cases) {
    // Adds the YAML of the current row to any failure message, since all rows share the same
    // assertion lines.
    SCOPED_TRACE(tc.yaml);
    Outcome out = DecodeProxy(tc.yaml + "\n");
    // Serves the "ip: 1" row: weak typing turns the number into the text "1", the address parser
    // refuses it, and only the decoder's own part of the message is pinned down.
    if (tc.err.ends_with(": "))
      EXPECT_TRUE(out.err.starts_with(tc.err)) << out.err;
    else
      EXPECT_EQ(out.err, tc.err);
    // Runs for rows that expect an error as well, which is how partial results such as headers "A"
    // beside a null "Host" are verified.
    if (tc.check) tc.check(out.opt);
  }
}

TEST(Decoder, RequiredKeysAndNulls) {
  EXPECT_EQ(DecodeProxy("", ProxyDecoderOption(), "name: p\nport: 1\n").err, "'' has unset fields: server");
  // ProxyOpt declares server before port, so "port, server" shows that the keys are sorted and not
  // listed in declaration order.
  EXPECT_EQ(DecodeProxy("", ProxyDecoderOption(), "name: p\n").err, "'' has unset fields: port, server");
  // Present with a null value counts as present and keeps the default.
  Outcome out = DecodeProxy("", ProxyDecoderOption(), "name: p\nport: 1\nserver: ~\n");
  // A null for a required key therefore gives neither an unset-key error nor a conversion error.
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.opt.server, "default.example");
  // Unset keys come after the field errors, sorted.
  EXPECT_EQ(DecodeProxy("", ProxyDecoderOption(), "name: p\nalpn: x\n").err,
            "'alpn' is not a slice,'' has unset fields: port, server");
}

TEST(Decoder, KeyFallbackWithRewriterAndCaseFolding) {
  // The three spellings need different steps: the first only the rewriter, the second only case
  // folding, the third both.
  for (const char* key : {"skip_cert_verify", "Skip-Cert-Verify", "SKIP_CERT_VERIFY"}) {
    Outcome out = DecodeProxy(std::string(key) + ": true\n");
    EXPECT_EQ(out.err, "") << key;
    EXPECT_TRUE(out.opt.skip_cert_verify) << key;
  }
  // The rewritten key names the field in messages.
  EXPECT_EQ(DecodeProxy("Skip_Cert_Verify: 'x'\n").err,
            "'skip-cert-verify' expected type 'bool', got unconvertible type 'string'");
  // Unicode simple case folding.
  EXPECT_EQ(DecodeProxy("TEXT: x\n").opt.text, "x");

  // Without a rewriter "_" never matches "-", but case still folds.
  struct GroupOpt {
    // Embedding BasicOpt here uses the "group" half of its tags, selected by the option's Tag.
    BasicOpt basic;
    std::string name;
    static const RecordInfo& Fields() {
      using S = GroupOpt;
      static const RecordInfo info("GroupOpt", {
                                                   Embed<&S::basic>("BasicOpt"),
                                                   Field<&S::name>("Name", R"(group:"name")"),
                                               });
      return info;
    }
  };
  // The nullptr gives an empty key rewriter, so keys are compared as written apart from case.
  DecoderOption group{"group", true, nullptr};
  GroupOpt g;
  value::Value doc = Yaml("Name: g\ninterface_name: eth0\n");
  // Succeeds although interface_name matches no field, because unknown keys are ignored when the
  // record has no remain field.
  ASSERT_TRUE(Decoder(group).Decode(doc.AsMapping(), &g));
  EXPECT_EQ(g.name, "g");
  EXPECT_EQ(g.basic.interface_name, "");
  // The same record is decoded again, so the empty interface_name had to be checked before this
  // point.
  doc = Yaml("NAME: g\nInterface-Name: eth1\n");
  ASSERT_TRUE(Decoder(group).Decode(doc.AsMapping(), &g));
  EXPECT_EQ(g.basic.interface_name, "eth1");
}

TEST(Decoder, StrictTypingWithoutWeakMode) {
  // YamlScalars stays false here, and that decides the "uport: 1" row: the reader delivers 1 as a
  // signed integer, which DecodeUint then refuses. 18446744073709551615 does not fit a signed
  // integer, arrives as unsigned and is accepted for big.
  DecoderOption strict{"proxy", false, DashKeyRewriter()};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"port: '8080'", "'port' expected type 'int', got unconvertible type 'string'"},
      {"text: 443", "'text' expected type 'string', got unconvertible type 'int'"},
      {"skip-cert-verify: 1", "'skip-cert-verify' expected type 'bool', got unconvertible type 'int'"},
      {"uport: 1", "'uport' expected type 'uint16', got unconvertible type 'int'"},
      {"nums: [1, ~]", "'nums[1]' can not be null"},
      {"ratio: 2", "'ratio' expected type 'float64', got unconvertible type 'int'"},
      {"port: 1.5", "'port' expected type 'int', got unconvertible type 'float64'"},
      {"big: 18446744073709551615", ""},
      {"ratio: 18446744073709551615", ""},  // unsigned into float needs no weak typing
  };
  // The base document still passes in strict mode, since its name and server are text and its port
  // is a signed integer going into an int.
  for (const auto& [yaml, err] : cases) EXPECT_EQ(DecodeProxy(yaml + "\n", strict).err, err) << yaml;

  // A null element of a list of lists or maps stays empty even without weak typing.
  struct Lists {
    // Vector and map elements are the two kinds DecodeSlice exempts from the "can not be null"
    // error. Any other element type, such as the int in nums, is refused without weak typing.
    std::vector<std::vector<int>> nested;
    std::vector<std::map<std::string, int>> maps;
    static const RecordInfo& Fields() {
      using S = Lists;
      static const RecordInfo info("Lists", {Field<&S::nested>("Nested", R"(proxy:"nested")"),
                                             Field<&S::maps>("Maps", R"(proxy:"maps")")});
      return info;
    }
  };
  Lists l;
  value::Value doc = Yaml("nested: [[1], ~]\nmaps: [~, {a: 1}]\n");
  ASSERT_TRUE(Decoder(strict).Decode(doc.AsMapping(), &l));
  // Stops the test before the indexing below if the null element was dropped instead of kept as an
  // empty list.
  ASSERT_EQ(l.nested.size(), 2u);
  EXPECT_TRUE(l.nested[1].empty());
  EXPECT_EQ(l.maps[1].at("a"), 1);
}

TEST(Decoder, SquashRemainAndUnsupportedKinds) {
  struct Inner {
    int a = 0;
    static const RecordInfo& Fields() {
      using S = Inner;
      static const RecordInfo info("Inner", {Field<&S::a>("A", R"(obfs:"a")")});
      return info;
    }
  };
  // Combines squash targets that work with ones that do not. Because number can never be squashed,
  // each decode into this record fails, and the tests look at the error text and at the fields
  // filled in spite of it.
  struct Outer {
    Inner by_tag;                      // squashed by its tag option
    std::optional<Inner> unallocated;  // a null reference cannot be squashed
    int number = 0;                    // neither can a non-record
    // Collects the keys no other field used. The value::Value element type keeps each one as it
    // was, whatever its kind.
    std::map<std::string, value::Value> rest;
    std::array<int, 2> fixed{};
    static const RecordInfo& Fields() {
      using S = Outer;
      static const RecordInfo info("Outer", {
                                                Field<&S::by_tag>("ByTag", R"(obfs:",squash")"),
                                                Field<&S::unallocated>("Unallocated", R"(obfs:",squash")"),
                                                Field<&S::number>("Number", R"(obfs:"number,squash")"),
                                                Field<&S::rest>("Rest", R"(obfs:",remain")"),
                                                Field<&S::fixed>("Fixed", R"(obfs:"fixed,omitempty")"),
                                            });
      return info;
    }
  };
  DecoderOption obfs{"obfs", true, nullptr};
  Outer o;
  value::Value doc = Yaml("a: 5\nmode: tls\nhost: example.com\n");
  auto r = Decoder(obfs).Decode(doc.AsMapping(), &o);
  ASSERT_FALSE(r);
  // The empty optional is reported by its kind, "ptr", and the int by "int". The texts are joined
  // with "," in the order the fields are declared.
  EXPECT_EQ(r.error().Text(),
            "Unallocated: unsupported type for squash: ptr,Number: unsupported type for squash: int");
  EXPECT_EQ(o.by_tag.a, 5);
  // Of the three keys, "a" was used by the squashed record, so only mode and host are left over.
  EXPECT_EQ(o.rest.size(), 2u);
  EXPECT_EQ(o.rest.at("mode").AsString(), "tls");

  // An allocated reference to a record is squashed like the record.
  o = Outer{};
  // Once the optional holds a record, its description can hand out the record's address instead of
  // null, and the squash error for it disappears.
  o.unallocated.emplace();
  doc = Yaml("a: 7\n");
  EXPECT_EQ(Decoder(obfs).Decode(doc.AsMapping(), &o).error().Text(),
            "Number: unsupported type for squash: int");
  // Every field keyed "a" reads the same entry.
  EXPECT_EQ(o.unallocated->a, 7);
  // Reading "a" for one squashed record does not remove it for the other, so both receive 7.
  EXPECT_EQ(o.by_tag.a, 7);

  doc = Yaml("fixed: [1, 2]\n");
  // Resetting the record empties the optional again, so its squash error returns along with the
  // one for number.
  o = Outer{};
  r = Decoder(obfs).Decode(doc.AsMapping(), &o);
  ASSERT_FALSE(r);
  // Searches for the array message because those squash errors are part of the same joined text.
  EXPECT_NE(r.error().Text().find("type array not support"), std::string::npos) << r.error().Text();
}

TEST(Decoder, TopLevelTargets) {
  DecoderOption o{"provider", true, nullptr};
  Decoder d(o);
  // A typed null pointer is needed so that the template can deduce the target type; a bare nullptr
  // would not compile.
  ProxyOpt* none = nullptr;
  EXPECT_EQ(d.Decode(value::Mapping{}, none).error().Text(), "decode must recive a ptr struct");
  ProxyOpt p;
  // This overload accepts any value, so a target record has to refuse non-map input itself. It
  // does so before looking at any field, and the "provider" tag plays no part.
  EXPECT_EQ(d.Decode(value::Value("text"), &p).error().Text(), "'' expected a map, got 'string'");
  // A null source leaves the target alone.
  EXPECT_TRUE(d.Decode(value::Value(), &p));
  EXPECT_EQ(p.server, "default.example");
  // Decoding into a plain map.
  std::map<std::string, int> m;
  // The target need not be a record: the value goes through DecodeMap, and weak typing reads the
  // text '2' as 2.
  ASSERT_TRUE(d.Decode(Yaml("a: 1\nb: '2'\n"), &m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
}

TEST(Decoder, ReadsJsonAsWellAsYaml) {
  // JSON is YAML 1.2 too: quoted "true" stays text, a bare true is a boolean.
  Outcome ok = DecodeProxy("", ProxyDecoderOption(),
                           R"({"name": "p", "server": "s", "port": 443, "skip-cert-verify": true})");
  EXPECT_EQ(ok.err, "");
  EXPECT_TRUE(ok.opt.skip_cert_verify);
  Outcome bad = DecodeProxy("", ProxyDecoderOption(),
                            R"({"name": "p", "server": "s", "port": "443", "skip-cert-verify": "true"})");
  // Weak typing turns the quoted "443" into a number but has no rule from text to bool, so this is
  // the only error.
  EXPECT_EQ(bad.err, "'skip-cert-verify' expected type 'bool', got unconvertible type 'string'");
  // The port is still filled, although another field of the same record failed.
  EXPECT_EQ(bad.opt.port, 443);
}

}  // namespace
}  // namespace zarvo::structure
