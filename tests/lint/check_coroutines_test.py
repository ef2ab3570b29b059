#!/usr/bin/env python3
"""Cases for scripts/check-coroutines.py: each rule's breaches are found, and
the shapes the rules allow are left alone."""

import contextlib
import importlib.util
import io
import os
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-coroutines.py")
spec = importlib.util.spec_from_file_location("check_coroutines", SCRIPT)
cc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cc)

# Declarations the cases share (as a header of the tree would give them).
COMMON = textwrap.dedent("""
    #pragma once
    namespace zarvo::net {
    using ConstBytes = std::span<const uint8_t>;
    class Conn {
     public:
      virtual Task<Result<size_t>> Write(ConstBytes b) = 0;
      virtual Task<Result<size_t>> Read(Bytes b) = 0;
    };
    Task<Result<void>> Bind(Context ctx, Task<Result<void>> op);
    Task<Result<void>> Handshake();
    Task<Result<ConnPtr>> Dial(Context ctx, std::string host);
    Task<Result<void>> Send(std::string_view text);
    Task<Result<void>> Store(const std::string& key);
    std::shared_ptr<Conn> Make();
    std::vector<uint8_t> Frame(int n);
    size_t Budget(int n);
    }
""")


def run(files):
    """Findings (path, kind) of the unmarked breaches in files."""
    sources = {"engine/common/net/common.h": COMMON}
    sources.update({p: textwrap.dedent(s) for p, s in files.items()})
    found = cc.check_tree(sources)
    return sorted((f.path, f.kind) for f in found if not f.marked), found


class AwaitTemporary(unittest.TestCase):
    CASES = [
        # (what, body of a coroutine, findings expected)
        ("a call result passed on", "co_await Bind(ctx, Handshake());", 1),
        ("shared_from_this as an argument", "co_await Keep(shared_from_this());", 1),
        ("a vector built in the operand", "co_await Dial(ctx, std::vector<uint8_t>(n, 0));", 1),
        ("an owning result passed on", "co_await c->Write(Frame(3));", 1),
        ("a member of a made object", "co_await Make()->Write(b);", 1),
        ("a timer made in the operand", "co_await asio::steady_timer(ex, d).async_wait(asio::use_awaitable);", 1),
        ("a string literal into a const string&", 'co_await Store("key");', 1),
        ("a braced list into a string parameter", "co_await Dial(ctx, {p, n});", 1),
        ("a lambda called in the operand", "co_await Bind(ctx, [](int x) -> Task<Result<void>> { co_return {}; }(1));", 1),
        ("awaitable operators on calls", "co_await (a.Wait() || Handshake());", 2),
        ("named awaitables combined", "co_await (std::move(a) || std::move(b));", 0),
        ("copies of named objects", "co_await Dial(ctx, host);", 0),
        ("a span built from pointers", "co_await c->Write(ConstBytes(p, n));", 0),
        ("a braced span", "co_await c->Write({p, n});", 0),
        ("a string literal into a string_view", 'co_await Send("text");', 0),
        ("sizes and moves", "co_await c->Write(ConstBytes(buf).first(Budget(2)));", 0),
        ("Asio tokens and buffers",
         "co_await asio::async_write(s, asio::buffer(p, n), asio::as_tuple(asio::use_awaitable));", 0),
        ("the awaited call itself", "co_await Handshake();", 0),
        ("text that only looks like code", 'Log("co_await Bind(ctx, Handshake())"); co_return;', 0),
        # Closures made beside the co_await, in the same full expression.
        ("a closure beside the awaited call", "Keep(co_await Handshake(), [c] { c->Close(); });", 1),
        ("a closure in an initialiser with an awaited argument",
         "auto x = std::make_shared<Probe>(co_await Handshake(), [w = std::weak_ptr(c)] {});", 1),
        ("a closure in an awaited condition", "if (Keep(co_await Handshake(), [=] {})) co_return;", 1),
        ("a closure beside that captures by reference", "Keep(co_await Handshake(), [&] { c->Close(); });", 0),
        ("a closure in the statement before", "auto f = [c] { c->Close(); }; Keep(co_await Handshake(), f);", 0),
        ("a closure in the block of an awaited condition",
         "if (auto r = co_await Handshake(); !r) { Keep([c] { c->Close(); }); }", 0),
        ("a closure in a braced list with the awaited call", "Probe p{co_await Handshake(), [c] {}};", 1),
        ("a spawned closure awaiting in its own body",
         "asio::co_spawn(ex, [c]() -> Task<void> { co_await c->Close(); }, asio::detached);", 0),
    ]

    def test_table(self):
        for what, body, want in self.CASES:
            with self.subTest(what):
                got, _ = run({"engine/x/x.cpp": f"Task<void> F(Context ctx, ConnPtr c) {{\n  {body}\n}}\n"})
                self.assertEqual(got, [("engine/x/x.cpp", "await-temporary")] * want)

    def test_same_named_functions_that_disagree_are_not_reported(self):
        got, _ = run({"engine/x/x.cpp": """
            struct A { size_t Addr(); };
            struct B { std::string Addr(); };
            Task<void> F(ConnPtr c, A* a) { co_await Use(a->Addr()); }
        """})
        self.assertEqual(got, [])

    def test_marker_excuses_a_finding(self):
        got, found = run({"engine/x/x.cpp": """
            Task<void> F(Context ctx) {
              // coroutine-ok: the awaitable outlives nothing it refers to
              co_await Bind(ctx, Handshake());
            }
        """})
        self.assertEqual(got, [])
        self.assertEqual([f.kind for f in found], ["await-temporary"])


class ReferenceParameter(unittest.TestCase):
    def test_reference_parameters_of_coroutines(self):
        got, _ = run({"engine/x/x.cpp": """
            Task<void> Spawned(Conn& c, const std::string& s, Conn&& d) { co_await c.Read(b); }
            void NotACoroutine(Conn& c) { c.Close(); }
            Task<void> ByValue(ConnPtr c, std::string s, std::function<void(int&)> f) { co_return; }
            void G(Conn& c) { Spawn(ex, Spawned(c, "x", std::move(c))); }
        """})
        self.assertEqual(got, [("engine/x/x.cpp", "reference-parameter")] * 3)

    def test_file_local_coroutine_awaited_with_named_objects(self):
        got, _ = run({"engine/x/x.cpp": """
            namespace {
            Task<Result<void>> ReadSome(Conn& c, Bytes b) { co_return co_await c.Read(b); }
            }
            Task<void> A(ConnPtr c, std::vector<uint8_t> buf) {
              co_await ReadSome(*c, buf);
              auto r = co_await ReadSome(c->inner, buf);
            }
        """})
        self.assertEqual(got, [])

    def test_awaited_with_a_temporary_or_used_otherwise(self):
        for what, use in [("a temporary argument", "co_await ReadSome(*Make(), buf);"),
                          ("kept for later", "auto t = ReadSome(*c, buf); co_await std::move(t);"),
                          ("declared in a header", None)]:
            with self.subTest(what):
                files = {"engine/x/x.cpp": f"""
                    Task<Result<void>> ReadSome(Conn& c, Bytes b) {{ co_return co_await c.Read(b); }}
                    Task<void> A(ConnPtr c, Bytes buf) {{ {use or "co_await ReadSome(*c, buf);"} }}
                """}
                if use is None:
                    files["engine/x/x.h"] = "Task<Result<void>> ReadSome(Conn& c, Bytes b);\n"
                got, _ = run(files)
                self.assertIn(("engine/x/x.cpp", "reference-parameter"), got)


class CapturingLambda(unittest.TestCase):
    CASES = [
        # (what, path, statement, findings expected)
        ("called on the spot", "engine/x/x.cpp",
         "Spawn(ex, [c]() -> Task<void> { co_await c->Close(); }());", 1),
        ("captureless with parameters", "engine/x/x.cpp",
         "Spawn(ex, [](ConnPtr c) -> Task<void> { co_await c->Close(); }(c));", 0),
        ("handed to co_spawn", "engine/x/x.cpp",
         "asio::co_spawn(ex, [c]() -> Task<void> { co_await c->Close(); }, asio::detached);", 0),
        ("called inside co_spawn", "engine/x/x.cpp",
         "asio::co_spawn(ex, [c]() -> Task<void> { co_await c->Close(); }(), asio::detached);", 1),
        ("run to completion by RunOn in a test", "engine/x/tests/x_test.cpp",
         "RunOn(ex, [&]() -> Task<void> { co_await c->Close(); }());", 0),
        ("RunOn outside tests", "engine/x/x.cpp",
         "RunOn(ex, [&]() -> Task<void> { co_await c->Close(); }());", 1),
        ("a runner that returns at once", "engine/x/tests/x_test.cpp",
         "auto s = Go(ex, [&]() -> Task<void> { co_await c->Close(); }());", 1),
        ("a local closure awaited and run", "engine/x/tests/x_test.cpp",
         "auto one = [&](int n) -> Task<void> { co_await c->Close(); };\n"
         "RunOn(ex, one(1)); Await(one(2));", 0),
        ("a local closure handed to a component", "engine/x/tests/x_test.cpp",
         "auto fn = [&]() -> Task<Result<int>> { co_return 1; };\n"
         "RunOn(ex, g.DoAsync(fn));", 1),
        ("a capturing lambda that is no coroutine", "engine/x/x.cpp",
         "auto f = [c]() { return c->Close(); };", 0),
    ]

    def test_table(self):
        for what, path, stmt, want in self.CASES:
            with self.subTest(what):
                got, _ = run({path: f"void Test(ConnPtr c) {{\n  {stmt}\n}}\n"})
                self.assertEqual(got, [(path, "capturing-lambda")] * want)


class SpawnAwaited(unittest.TestCase):
    CASES = [
        # (what, path, statement, findings expected)
        ("awaited co_spawn", "engine/x/x.cpp",
         "auto op = boost::asio::co_spawn(ex, c->Close(), boost::asio::use_awaitable);\nco_await std::move(op);", 1),
        ("a hop through On", "engine/x/x.cpp",
         "auto op = async::On(ex, c->Close());\nco_await std::move(op);", 0),
        ("a detached spawn", "engine/x/x.cpp",
         "asio::co_spawn(ex, c->Close(), asio::detached);\nco_return;", 0),
        ("in a test", "engine/x/tests/x_test.cpp",
         "auto op = asio::co_spawn(ex, c->Close(), asio::use_awaitable);\nco_await std::move(op);", 0),
    ]

    def test_table(self):
        for what, path, stmt, want in self.CASES:
            with self.subTest(what):
                got, _ = run({path: f"Task<void> Test(ConnPtr c) {{\n  {stmt}\n}}\n"})
                self.assertEqual([g for g in got if g[1] == "spawn-awaited"], [(path, "spawn-awaited")] * want)


class AllowList(unittest.TestCase):
    def run_main(self, files, allow):
        with tempfile.TemporaryDirectory() as root:
            for p, s in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(p)), exist_ok=True)
                with open(os.path.join(root, p), "w") as f:
                    f.write(textwrap.dedent(s))
            allow_file = os.path.join(root, "allow.txt")
            with open(allow_file, "w") as f:
                f.write("# must shrink to empty\n" + "".join(a + "\n" for a in allow))
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = cc.main(["--root", root, "--allow", allow_file])
            return rc, out.getvalue()

    BAD = {"engine/x/x.cpp": "Task<void> F(Conn& c) { co_await c.Close(); }\nvoid G(Conn& c) { Spawn(F(c)); }\n"}
    KEY = "engine/x/x.cpp: reference-parameter: F(Conn & c)"

    def test_new_finding_fails(self):
        rc, out = self.run_main(self.BAD, [])
        self.assertEqual(rc, 1)
        self.assertIn("engine/x/x.cpp:1: reference-parameter", out)

    def test_listed_finding_passes(self):
        rc, out = self.run_main(self.BAD, [self.KEY])
        self.assertEqual(rc, 0, out)
        self.assertIn("1 known finding", out)

    def test_stale_entry_fails(self):
        rc, out = self.run_main({"engine/x/x.cpp": "Task<void> F(ConnPtr c) { co_await c->Close(); }\n"},
                                [self.KEY])
        self.assertEqual(rc, 1)
        self.assertIn("no longer found", out)


if __name__ == "__main__":
    unittest.main()
