#!/usr/bin/env python3
"""Cases for scripts/check-sources.py: includes of the test support that only
a unity neighbour supplies, and lambdas that capture structured bindings."""

import contextlib
import importlib.util
import io
import os
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-sources.py")
spec = importlib.util.spec_from_file_location("check_sources", SCRIPT)
cs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cs)

# A small test support, shaped like the tree's.
SUPPORT = {
    "tests/support/wait.h": """
        #pragma once
        namespace zarvo::testing {
        inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);
        ::testing::AssertionResult WaitUntil(const std::function<bool()>& cond,
                                             std::chrono::milliseconds limit = kWaitLimit);
        }
    """,
    "tests/support/log_capture.h": """
        #pragma once
        #include "tests/support/wait.h"
        namespace zarvo::testing {
        class LogCapture {
         public:
          bool WaitFor(std::string_view part) const;
        };
        }
    """,
    "tests/support/peers.h": """
        #pragma once
        namespace zarvo::testing {
        namespace detail { int Hidden(); }
        class TempDir { public: TempDir(); };
        class Peer { public: static std::optional<Peer> Start(const std::vector<std::string>& argv); };
        bool InCI();
        }
        #define ZARVO_REQUIRE_PROGRAM(name) do { if (!::zarvo::testing::InCI()) GTEST_SKIP(); } while (0)
    """,
    "tests/support/nginx.h": """
        #pragma once
        #include "tests/support/peers.h"
        namespace zarvo::testing {
        std::optional<Peer> StartNginx(const std::string& dir, uint16_t* port);
        }
    """,
    "tests/support/stub_proxy.h": """
        #pragma once
        namespace zarvo::testing {
        class StubProxy : public constant::Proxy { public: explicit StubProxy(std::string name); };
        }
    """,
}


def run(files):
    """(path, line, kind) of the unmarked findings, and all findings."""
    sources = {p: textwrap.dedent(s) for p, s in SUPPORT.items()}
    sources.update({p: textwrap.dedent(s) for p, s in files.items()})
    found = cs.check_tree(sources, set(files))
    return sorted((f.path, f.line, f.kind) for f in found if not f.marked), found


def test_file(body, includes=("tests/support/wait.h",), path="engine/x/tests/x_test.cpp"):
    text = "".join(f'#include "{i}"\n' for i in includes) + textwrap.dedent(body)
    return {path: text}


class SupportInclude(unittest.TestCase):
    CASES = [
        # (what, includes, body, findings expected as (line in the body, kind))
        ("qualified, header included", ["tests/support/wait.h"],
         "TEST(A, B) { EXPECT_TRUE(zarvo::testing::WaitUntil([] { return true; })); }\n", []),
        ("qualified, header missing", ["tests/support/peers.h"],
         "TEST(A, B) { EXPECT_TRUE(zarvo::testing::WaitUntil([] { return true; })); }\n",
         [(1, "support-include")]),
        ("only through another support header", ["tests/support/log_capture.h"],
         "TEST(A, B) {\n  zarvo::testing::LogCapture logs;\n"
         "  EXPECT_TRUE(zarvo::testing::WaitUntil([] { return true; }));\n}\n",
         [(3, "support-include")]),
        ("a constant", [], "auto limit = zarvo::testing::kWaitLimit;\n", [(1, "support-include")]),
        ("a macro", ["tests/support/wait.h"], 'TEST(A, B) { ZARVO_REQUIRE_PROGRAM("nginx"); }\n',
         [(1, "support-include")]),
        ("opened by a using-declaration", [],
         "using zarvo::testing::WaitUntil;\nTEST(A, B) { EXPECT_TRUE(WaitUntil([] { return true; })); }\n",
         [(1, "support-include")]),
        ("opened by its namespace", ["tests/support/wait.h"],
         "namespace zarvo::testing {\nTEST(A, B) { EXPECT_TRUE(WaitUntil([] { return true; })); }\n}\n", []),
        ("unqualified and opened nowhere", ["tests/support/wait.h"],
         "TEST(A, B) { EXPECT_TRUE(WaitUntil([] { return true; })); }\n", [(1, "support-using")]),
        ("a member of the same name", ["tests/support/peers.h"],
         "TEST(A, B) { Lab lab; EXPECT_TRUE(lab.WaitUntil(1)); lab->kWaitLimit = 2; }\n", []),
        ("another namespace's name", ["tests/support/peers.h"],
         "TEST(A, B) { EXPECT_TRUE(mine::WaitUntil(1)); }\n", []),
        ("GoogleTest's own testing namespace", [], "using ::testing::InCI;\n", []),
        ("a detail of the support", ["tests/support/wait.h"], "int x = zarvo::testing::Hidden();\n", []),
        ("marked", [],
         "// source-ok: the neighbour is always compiled first\n"
         "auto limit = zarvo::testing::kWaitLimit;\n", []),
    ]

    def test_table(self):
        for what, includes, body, want in self.CASES:
            with self.subTest(what):
                got, _ = run(test_file(body, includes))
                self.assertEqual(got, [("engine/x/tests/x_test.cpp", line + len(includes), kind)
                                       for line, kind in want])

    def test_report_names_the_place_the_name_and_the_header(self):
        _, found = run(test_file("TEST(A, B) {\n  zarvo::testing::TempDir dir;\n}\n", ["tests/support/wait.h"]))
        self.assertEqual([str(f) for f in found],
                         ["engine/x/tests/x_test.cpp:3: support-include: `TempDir` is declared in "
                          "tests/support/peers.h, which is not included"])

    def test_names_come_from_the_support_headers(self):
        files = test_file("TEST(A, B) { zarvo::testing::StartRedis(); }\n", [])
        self.assertEqual(run(files)[0], [])
        files["tests/support/redis.h"] = "#pragma once\nnamespace zarvo::testing {\nbool StartRedis();\n}\n"
        self.assertEqual(run(files)[0], [("engine/x/tests/x_test.cpp", 1, "support-include")])

    def test_only_tests_fuzzers_and_benchmarks_are_checked(self):
        body = "auto limit = zarvo::testing::kWaitLimit;\n"
        for path, want in [("engine/x/tests/x_test.cpp", 1), ("engine/x/fuzz/x_fuzzer.cpp", 1),
                           ("bench/x/x_bench.cpp", 1), ("engine/x/x.cpp", 0)]:
            with self.subTest(path):
                got, _ = run(test_file(body, [], path))
                self.assertEqual(len(got), want)

    def test_a_fixture_header_of_a_tests_folder_may_hand_the_support_on(self):
        files = test_file("TEST(A, B) { EXPECT_TRUE(WaitUntil([] { return true; })); }\n",
                          ["engine/x/tests/fixture.h"])
        files["engine/x/tests/fixture.h"] = ('#pragma once\n#include "tests/support/wait.h"\n'
                                             "namespace zarvo::x::testutil {\nusing zarvo::testing::WaitUntil;\n}\n"
                                             "using namespace zarvo::x::testutil;\n")
        self.assertEqual(run(files)[0], [])
        # A header outside tests/ folders does not count.
        files = test_file("TEST(A, B) { EXPECT_TRUE(zarvo::testing::WaitUntil([] { return true; })); }\n",
                          ["engine/x/x.h"])
        files["engine/x/x.h"] = '#pragma once\n#include "tests/support/wait.h"\n'
        self.assertEqual(run(files)[0], [("engine/x/tests/x_test.cpp", 2, "support-include")])

    def test_a_source_may_rely_on_its_own_headers_includes(self):
        files = {"tests/support/nginx.cpp": '#include "tests/support/nginx.h"\n'
                                            "namespace zarvo::testing {\n"
                                            "std::optional<Peer> StartNginx(const std::string& dir, uint16_t* port) {\n"
                                            "  return Peer::Start({});\n}\n}\n"}
        self.assertEqual(run(files)[0], [])

    def test_a_name_of_the_files_own_is_left_alone(self):
        # A fixture's own TempDir in zarvo::x::testing, named `testing::TempDir`.
        files = test_file("namespace zarvo::x {\nusing testing::TempDir;\nTEST(A, B) { TempDir d; }\n}\n",
                          ["engine/x/tests/fixture.h"])
        files["engine/x/tests/fixture.h"] = "#pragma once\nnamespace zarvo::x::testing {\nclass TempDir {};\n}\n"
        self.assertEqual(run(files)[0], [])

    def test_a_derived_class_names_its_base_unqualified(self):
        body = """
            class Node final : public zarvo::testing::StubProxy {
             public:
              Node() : StubProxy("node") {}
            };
            enum class Kind { Direct, StubProxy };
        """
        self.assertEqual(run(test_file(body, ["tests/support/stub_proxy.h"]))[0], [])


class BindingCapture(unittest.TestCase):
    CASES = [
        # (what, body of a function, findings expected)
        ("captured by copy", "for (auto& [ex, s] : senders) asio::post(ex, [s] { s->Close(); });", 1),
        ("captured by reference", "auto [ctx, cancel] = WithCancel(bg);\nstd::thread t([&cancel] { cancel(); });", 1),
        ("under a default capture", "auto [a, b] = Pair();\nauto f = [&] { return a + 1; };", 1),
        ("under [=] in an inner block", "for (const auto& [k, v] : m) {\n  if (k) Run([=] { Use(v); });\n}", 1),
        ("an init-capture", "for (auto& [ex, s] : senders) asio::post(ex, [s = s] { s->Close(); });", 0),
        ("an init-capture beside a default",
         "auto [ctx, cancel] = WithCancel(bg);\nauto run = [&, ctx = ctx]() { return ctx.Wait(); };", 0),
        ("a parameter of the same name", "auto [a, b] = Pair();\nauto f = [&](int a) { return a; };", 0),
        ("a member of the same name", "auto [a, b] = Pair();\nauto f = [&] { return x.a + p->b; };", 0),
        ("after the loop that bound it",
         "for (auto& [k, v] : m) Use(k);\nint v = 0;\nauto f = [v] { return v; };", 0),
        ("a lambda that captures nothing", "auto [a, b] = Pair();\nauto f = [] { return 1; };", 0),
        ("an array index", "auto [a, b] = Pair();\nint x = arr[a];", 0),
    ]

    def test_table(self):
        for what, body, want in self.CASES:
            with self.subTest(what):
                got, _ = run({"engine/x/x.cpp": "void F() {\n" + body + "\n}\n"})
                self.assertEqual([k for _, _, k in got], ["binding-capture"] * want)

    def test_report_names_the_line_and_the_binding(self):
        _, found = run({"lib/x/x.cpp": "void F() {\n  for (auto& [ex, s] : m)\n    Post(ex, [s] { s->Close(); });\n}\n"})
        self.assertEqual(len(found), 1)
        self.assertTrue(str(found[0]).startswith("lib/x/x.cpp:3: binding-capture: "), str(found[0]))
        self.assertIn("`s`", str(found[0]))

    def test_tests_are_checked_too(self):
        got, _ = run({"engine/x/tests/x_test.cpp": "TEST(A, B) {\n  auto [a, b] = P();\n  Run([&] { a(); });\n}\n"})
        self.assertEqual(got, [("engine/x/tests/x_test.cpp", 3, "binding-capture")])


class Main(unittest.TestCase):
    def test_exit_status_and_output(self):
        with tempfile.TemporaryDirectory() as root:
            files = {p: textwrap.dedent(s) for p, s in SUPPORT.items()}
            files["engine/x/tests/x_test.cpp"] = "auto limit = zarvo::testing::kWaitLimit;\n"
            for p, s in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(p)), exist_ok=True)
                with open(os.path.join(root, p), "w") as f:
                    f.write(s)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = cs.main(["--root", root])
            self.assertEqual(rc, 1)
            self.assertIn("engine/x/tests/x_test.cpp:1: support-include: `kWaitLimit`", out.getvalue())
            with open(os.path.join(root, "engine/x/tests/x_test.cpp"), "w") as f:
                f.write('#include "tests/support/wait.h"\nauto limit = zarvo::testing::kWaitLimit;\n')
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = cs.main(["--root", root])
            self.assertEqual(rc, 0, out.getvalue())


if __name__ == "__main__":
    unittest.main()
