// Routing scripts in the real child (the core program's script switch):
// one table of scripts and what they give, the request checks, and one
// three-second scenario for the budget.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core-adapter/rulescript/runner.h"
#include "core-adapter/rulescript/script.h"
#include "engine/common/value/json.h"
#include "tests/support/dirs.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::rulescript {
namespace {

// The path stands twice: as the program to start and as the first entry of its argument list. The
// program must already be built, or no test with a Runner can pass.
ChildProgram Core() {
  const std::string core = std::string(zarvo::testing::BuildDir()) + "/bin/zarvo-dezoravu";
  return ChildProgram{core, {core, "--routing-script"}};
}

// Holds what scripts must not see. In the results expected below, url and path come back as
// placeholders, header and headers are gone, and the proxy keeps just name and type.
constexpr std::string_view kSection =
    R"({"proxy-groups":[{"name":"G","type":"select","url":"http://secret.test/x","proxies":["A"]}],)"
    R"("rule-providers":{"p":{"type":"http","behavior":"domain","url":"http://secret.test/p",)"
    R"("path":"./secret.yaml","header":{"k":["v"]},"headers":{"k":"v"}}},"rules":["MATCH,G"],)"
    R"("proxies":[{"name":"A","type":"ss","server":"secret.test"}],"proxy-provider-names":["pp"]})";

// Only source is quoted. Options and config are pasted in as raw JSON, so a test can choose wrong
// types, such as {"x":null}.
std::string Payload(std::string_view source, std::string_view options = "{}",
                    std::string_view config = kSection) {
  return "{\"source\":" + value::QuoteJSON(source) + ",\"options\":" + std::string(options) +
         ",\"config\":" + std::string(config) + "}";
}

// The result's text, or "error: <text>".
std::string Outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

TEST(RoutingScripts, RunInTheChild) {
  Runner runner(Core());
  // Begins the outcome when the run itself fails; a returned config that breaks a rule has just
  // "error: " before its text.
  const std::string failed = "error: 分流脚本执行失败：";
  struct Case {
    std::string source, want;
    bool prefix = false;  // want is the beginning of the outcome
  };
  std::string many =
      "function main(c) { c.rules = []; for (let i = 0; i < 15000; i++) "
      "c.rules.push(`DOMAIN,a${i}.test,G`); return c; }";
  // Results are compared as text, so key order counts. A script may return the config, or change
  // it in place and return nothing. Long error texts are cut: of 1,000 x's 313 remain, which with
  // the 7 characters of "Error: " makes 320. The output of 3 << 20 characters is 3 MiB, over the 2
  // MiB limit.
  for (const Case& c : std::vector<Case>{
           // The section as the script sees it: stored addresses hidden.
           {"function main(config) { return config; }",
            R"({"groups":[{"name":"G","proxies":["A"],"type":"select","url":"zarvo:stored-routing-url"}],)"
            R"("providers":{"p":{"behavior":"domain","path":"zarvo:stored-routing-path","type":"http",)"
            R"("url":"zarvo:stored-routing-url"}},"rules":["MATCH,G"]})"},
           {"const main = (c, o) => { c.rules.unshift(`DOMAIN,${o.on}.test,G`); };",
            R"({"groups":[{"name":"G","proxies":["A"],"type":"select","url":"zarvo:stored-routing-url"}],)"
            R"("providers":{"p":{"behavior":"domain","path":"zarvo:stored-routing-path","type":"http",)"
            R"("url":"zarvo:stored-routing-url"}},"rules":["DOMAIN,true.test,G","MATCH,G"]})"},
           {"function main() { return {'proxy-groups': [{name: 'X'}], 'rule-providers': {}, rules: []}; }",
            R"({"groups":[{"name":"X"}],"providers":{},"rules":[]})"},
           {"function main(c) { return {groups: [], providers: {}, rules: [String(Date.now()), "
            "String(new Date().getTimezoneOffset()), typeof require, typeof process, typeof os, "
            "typeof WebAssembly, typeof SharedArrayBuffer, JSON.stringify(c.proxies), "
            "String(c['proxy-provider-names'])]}; }",
            R"({"groups":[],"providers":{},"rules":["0","0","undefined","undefined","undefined","undefined",)"
            R"("undefined","[{\"name\":\"A\",\"type\":\"ss\"}]","pp"]})"},
           {"function main() { return {groups: [], providers: {}, rules: ['\\uD800']}; }",
            R"({"groups":[],"providers":{},"rules":["\ud800"]})"},
           {many, R"({"groups":[{"name":"G")", true},
           {"var x = 1;", failed + "TypeError: 脚本需要定义 main(config, options)"},
           {"async function main(c) { return c; }", failed + "TypeError: 脚本需要同步返回配置"},
           {"function main() { return 7; }", failed + "TypeError: 脚本需要同步返回配置"},
           {"function main() { throw 42; }", failed + "42"},
           {"function main() { throw {toString() { throw 1; }}; }", failed + "无法读取脚本结果"},
           {"function main() { throw new Error('x'.repeat(1000)); }",
            failed + "Error: " + std::string(313, 'x')},
           {"function f() { return f() + 1; } function main() { return f(); }",
            failed + "InternalError: too much recursion"},
           {"function main(c) { c.rules = ['x'.repeat(3 << 20)]; return c; }",
            failed + "脚本输出超过 2 MiB 上限"},
           {"function main(c) { c['proxy-groups'] = [{name: '__proto__'}]; return c; }",
            "error: 脚本返回的策略组名称无效"},
           {"function main(c) { c['proxy-groups'] = [{name: 'a,b'}]; return c; }",
            "error: 脚本返回的策略组名称无效"},
           {"function main(c) { c['rule-providers'] = {constructor: {}}; return c; }",
            "error: 脚本返回的规则集无效"},
           {"function main(c) { c.rules = ['MATCH,\\nG']; return c; }",
            "error: 脚本返回的规则过长或包含控制字符"},
           {"function main(c) { c.rules = new Array(15001).fill('MATCH,G'); return c; }",
            "error: 脚本需返回有效的 proxy-groups、rule-providers 和 rules"},
           {"function main(c) { delete c.rules; return c; }",
            "error: 脚本需返回有效的 proxy-groups、rule-providers 和 rules"},
       }) {
    // The option on = true is what turns `DOMAIN,${o.on}.test,G` into DOMAIN,true.test,G. All rows
    // share one runner, so a failed script must not spoil the next run.
    const std::string got = Outcome(runner.Run(Payload(c.source, R"({"on":true})")));
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.source << "\n" << got.substr(0, 200);
    } else {
      EXPECT_EQ(got, c.want) << c.source;
    }
  }
  // The result of 15,000 rules is whole.
  auto big = runner.Run(Payload(many));
  ASSERT_TRUE(big) << big.error().Text();
  // Counting the parsed rules catches a cut-off result, which the prefix row would let pass.
  // 15,000 must pass, as the table refuses 15,001.
  EXPECT_EQ((*value::ParseJSON(*big))["rules"].AsSequence().size(), 15000u);
}

TEST(RoutingScripts, RequestsAreCheckedFirst) {
  Runner runner(Core());
  const std::string bad = "分流脚本或输入配置无效，脚本最多 128 Ki 个字符";
  const std::string options = "分流脚本需要有效的布尔选项";
  const std::string names = "分流脚本选项名称或类型无效";
  // Builds {"o0":true,"o1":true and so on up to "o64":true}: 65 well-formed options, so that their
  // number alone is the reason for the refusal.
  std::string many = "{";
  for (int i = 0; i < 65; ++i) many += (i ? ",\"o" : "\"o") + std::to_string(i) + "\":true";
  many += "}";
  const std::string ok = "function main(c) { return c; }";
  struct Case {
    std::string payload, want;
  };
  // Sizes lie one past a limit: 131,073 is 128 * 1,024 + 1, and 4,194,305 is 4 MiB + 1. The last
  // source is also blank and too long as a script, yet the 4 MiB text is expected, so the
  // request's size has to be checked before its content.
  for (const Case& c : std::vector<Case>{
           {Payload("  \n "), bad},
           {Payload(std::string(131'073, 'x')), bad},
           {"{\"source\":\"x\",\"options\":{}}", bad},
           {"{\"source\":\"x\",\"options\":{},\"config\":null}", bad},
           {"{\"source\":\"x\",\"options\":{\"a\":1},\"config\":{}}", bad},
           {"[]", bad},
           {"{\"source\":" + value::QuoteJSON(ok) + ",\"config\":{}}", options},
           {Payload(ok, many), options},
           {Payload(ok, R"({"a-b":true})"), names},
           {Payload(ok, R"({"x":null})"), names},
           {Payload(ok, R"({"__proto__":true})"), names},
           {Payload(ok, "{\"" + std::string(65, 'a') + "\":true}"), names},
           {Payload(std::string(4'194'305, ' ')), "分流脚本请求超过 4 MiB 上限"},
       }) {
    auto r = runner.Run(c.payload);
    ASSERT_FALSE(r) << c.payload.substr(0, 80);
    EXPECT_EQ(r.error().Text(), c.want) << c.payload.substr(0, 80);
  }
  // Names are matched without regard to case; the section may leave
  // anything out.
  auto r = runner.Run("{\"SOURCE\":" + value::QuoteJSON(ok) + ",\"Options\":{\"a_1\":false},\"config\":{}}");
  // The script hands back the empty config, which has no groups, providers or rules. An error
  // about the result, not the request, shows that SOURCE and Options were accepted and the script
  // ran.
  EXPECT_EQ(Outcome(r), "error: 脚本需返回有效的 proxy-groups、rule-providers 和 rules");
}

TEST(RoutingScripts, SyntaxChecks) {
  Runner runner(Core());
  // Only syntax counts here: Run refuses this same async main in the table above.
  EXPECT_TRUE(runner.CheckSyntax(R"({"source":"async function main(c) { return c; }"})"));
  auto bad = runner.CheckSyntax(R"({"source":"function main(c) {\n  return c +;\n}"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("SyntaxError: ")) << bad.error().Text();
  // The \n is a JSON escape, so the source has real line breaks. In its second line, "  return c
  // +;", the plus is column 12 and the unexpected semicolon column 13, counted from 1.
  EXPECT_TRUE(bad.error().Text().ends_with("（routing.js:2:13）")) << bad.error().Text();
  for (const std::string& payload : {std::string("{}"), std::string(R"({"source":null})"), std::string("[1]"),
                                     "{\"source\":\"" + std::string(131'073, 'x') + "\"}"}) {
    auto r = runner.CheckSyntax(payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "需要有效的 JavaScript 源码，最多 128 Ki 个字符") << payload.substr(0, 40);
  }
  // 1,048,577 is 1 MiB + 1, which is over 128 Ki as well; the different text means this limit is
  // tested first.
  auto big = runner.CheckSyntax("{\"source\":\"" + std::string(1'048'577, ' ') + "\"}");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "脚本源码过长");
}

// One endless loop holds the slot for its whole budget; three more wait
// behind it and a fifth is refused at once.
TEST(RoutingScripts, BudgetEndsLoopsAndBoundsTheQueue) {
  Runner runner(Core());
  const std::string loop = Payload("function main() { for (;;) {} }");
  // Declared after runner and loop, which the tasks use by reference. Futures from std::async wait
  // in their destructors, so even if an ASSERT leaves early, the tasks end before those two are
  // destroyed.
  std::vector<std::future<Result<std::string>>> admitted;
  for (int i = 0; i < 4; ++i)
    admitted.push_back(std::async(std::launch::async, [&] { return runner.Run(loop); }));
  // The fifth meets the four (each holds its place for three seconds).
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return runner.Admitted() == 4; }));
  // Must follow the wait directly: once a budget runs out, a place is free and this call would be
  // admitted.
  EXPECT_EQ(Outcome(runner.Run(loop)), "error: 分流脚本队列已满，请稍后重试");
  int ran = 0;
  for (auto& f : admitted) {
    const std::string got = Outcome(f.get());
    if (got == "error: 分流脚本执行超时或已取消" ||
        got == "error: 分流脚本执行失败：分流脚本执行超时或已取消") {
      ++ran;
    } else {
      EXPECT_EQ(got, "error: 等待分流脚本执行超时或已取消");
    }
  }
  // How many waiters get the slot before their own wait ends depends on timing, so just one
  // finished run is required.
  EXPECT_GE(ran, 1);
}

TEST(RoutingScripts, ResultChecks) {
  struct Case {
    std::string output, want;
  };
  // Calls the check without a child, so a row can hold broken JSON such as "[". Field names must
  // match exactly here: "Groups" counts as a foreign field, while a request may say "Options".
  for (const Case& c : std::vector<Case>{
           {R"({"groups":[],"providers":{},"rules":[]})", "ok"},
           {R"({"groups":[],"providers":{},"rules":[],"x":1})", "脚本返回了分流之外的字段"},
           {R"({"Groups":[],"providers":{},"rules":[]})", "脚本返回了分流之外的字段"},
           {R"({"groups":null,"providers":{},"rules":[]})",
            "脚本需返回有效的 proxy-groups、rule-providers 和 rules"},
           {R"({"groups":[{"name":" "}],"providers":{},"rules":[]})", "脚本返回的策略组名称无效"},
           {R"({"groups":[],"providers":{"p":null},"rules":[]})", "脚本返回的规则集无效"},
           {R"({"groups":[],"providers":{},"rules":[null]})", "脚本返回的规则过长或包含控制字符"},
           {R"({"groups":[],"providers":{},"rules":["a\u007f"]})", "脚本返回的规则过长或包含控制字符"},
           {"[", "脚本需返回有效的 proxy-groups、rule-providers 和 rules"},
       }) {
    auto r = checkedResult(c.output);
    EXPECT_EQ(r ? "ok" : r.error().Text(), c.want) << c.output;
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::rulescript
