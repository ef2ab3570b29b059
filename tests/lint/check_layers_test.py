#!/usr/bin/env python3
"""Cases for scripts/check-layers.py: each rule's breaches are found, with the
place and the edge, and the edges the layers allow are left alone."""

import contextlib
import importlib.util
import io
import os
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-layers.py")
spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
cl = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cl)

# A small tree in the shape of the real one: package folder -> DEPS.
TREE = {
    "engine/common/errors": "",
    "platform": "engine_common_errors",
    "engine/common/text": "engine_common_errors",
    "engine/common/net": "engine_common_text platform",
    "engine/common/lru": "",
    "engine/log": "engine_common_text",
    "engine/constant": "engine_common_net",
    "engine/component/ca": "engine_constant",
    "engine/component/dialer": "engine_common_net",
    "engine/ntp": "engine_component_dialer engine_log",
    "engine/tunnel": "engine_component_dialer",
    "lib/crypto": "engine_common_errors",
    "core-adapter": "engine_tunnel engine_ntp",
    "launcher": "",
}


def header(pkg):
    return f"{pkg}/{os.path.basename(pkg)}.h"


class Tree:
    """A temporary tree: TREE plus extra packages and source files."""

    def __init__(self, files=None, deps=None, allow=None):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        packages = dict(TREE, **(deps or {}))
        for pkg, d in packages.items():
            self.write(f"{pkg}/CMakeLists.txt", f"zarvo_package(DEPS {d})\n" if d else "zarvo_package()\n")
            self.write(header(pkg), "#pragma once\n")
        for path, text in (files or {}).items():
            self.write(path, textwrap.dedent(text))
        self.allow = os.path.join(self.root, "allow.txt")
        self.write("allow.txt", "# known\n" + "".join(a + "\n" for a in allow or []))

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def findings(self):
        return sorted((f.rule, f.frm, f.to) for f in cl.check(cl.load(self.root)))

    def main(self, *extra):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = cl.main(["--root", self.root, "--allow", self.allow, *extra])
        return rc, out.getvalue()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.dir.cleanup()


def including(path, pkg):
    return {path: f'#include "{header(pkg)}"\n'}


class Layers(unittest.TestCase):
    CASES = [
        # (what, file, included package, findings expected)
        ("the bottom using common", "engine/common/errors/errors.cpp", "engine/common/lru",
         [("bottom", "engine/common/errors", "engine/common/lru"),
          ("undeclared", "engine/common/errors", "engine/common/lru")]),
        ("platform using the bottom", "platform/posix/socket_posix.cpp", "engine/common/errors", []),
        ("platform using the base", "platform/posix/socket_posix.cpp", "engine/common/text",
         [("platform", "platform", "engine/common/text"), ("undeclared", "platform", "engine/common/text")]),
        ("the base using platform", "engine/common/net/tcp.cpp", "platform", []),
        ("the base using common", "engine/common/net/tcp.cpp", "engine/common/lru",
         [("base", "engine/common/net", "engine/common/lru"),
          ("undeclared", "engine/common/net", "engine/common/lru")]),
        ("lib using the bottom", "lib/crypto/aead.cpp", "engine/common/errors", []),
        ("lib using the engine log", "lib/crypto/aead.cpp", "engine/log",
         [("lib", "lib/crypto", "engine/log"), ("undeclared", "lib/crypto", "engine/log")]),
        ("common using the engine log", "engine/common/lru/lru.cpp", "engine/log",
         [("common", "engine/common/lru", "engine/log"), ("undeclared", "engine/common/lru", "engine/log")]),
        ("common using the base and platform", "engine/common/lru/lru.cpp", "platform",
         [("undeclared", "engine/common/lru", "platform")]),
        ("common using lib", "engine/common/lru/lru.h", "lib/crypto",
         [("common", "engine/common/lru", "lib/crypto"), ("undeclared", "engine/common/lru", "lib/crypto")]),
        ("a component using the constants", "engine/component/ca/pool.cpp", "engine/constant", []),
        ("a component using the NTP service", "engine/component/ca/pool.cpp", "engine/ntp",
         [("layer", "engine/component/ca", "engine/ntp"), ("undeclared", "engine/component/ca", "engine/ntp")]),
        ("the engine using a program", "engine/tunnel/tunnel.cpp", "launcher",
         [("layer", "engine/tunnel", "launcher"), ("undeclared", "engine/tunnel", "launcher")]),
        ("a higher area, declared", "engine/ntp/service.cpp", "engine/component/dialer", []),
        ("the core layer using anything declared", "core-adapter/core.cpp", "engine/ntp", []),
        ("reached through what is declared", "core-adapter/core.cpp", "engine/common/net", []),
        ("a test above its package", "engine/component/ca/tests/ca_test.cpp", "engine/ntp",
         [("undeclared", "engine/component/ca", "engine/ntp")]),
        ("a fuzzer above its package", "engine/component/ca/fuzz/pin_fuzzer.cpp", "engine/tunnel",
         [("undeclared", "engine/component/ca", "engine/tunnel")]),
        ("a file of the package itself", "engine/ntp/service.cpp", "engine/ntp", []),
    ]

    def test_table(self):
        for what, path, to, want in self.CASES:
            with self.subTest(what), Tree(including(path, to)) as t:
                self.assertEqual(t.findings(), sorted(want))

    def test_declared_dependencies_are_judged_too(self):
        with Tree(deps={"engine/component/ca": "engine_constant engine_ntp",
                        "engine/common/lru": "engine_log"}) as t:
            self.assertEqual(t.findings(), [("common", "engine/common/lru", "engine/log"),
                                            ("layer", "engine/component/ca", "engine/ntp")])

    def test_test_dependencies_reach_test_includes(self):
        files = including("engine/component/ca/tests/ca_test.cpp", "engine/ntp")
        files["engine/component/ca/CMakeLists.txt"] = (
            "zarvo_package(DEPS engine_constant\n              TEST_DEPS engine_ntp)\n")
        with Tree(files) as t:
            self.assertEqual(t.findings(), [])

    def test_a_program_folder_uses_what_its_program_links(self):
        files = including("bench/ntp/ntp_bench.cpp", "engine/ntp")
        files["bench/ntp/CMakeLists.txt"] = "zarvo_bench(ntp_bench DEPS engine_ntp)\n"
        with Tree(files) as t:
            self.assertEqual(t.findings(), [])

    def test_a_named_target_with_its_own_link_line(self):
        files = including("tests/support/peers.cpp", "engine/log")
        files["tests/support/CMakeLists.txt"] = textwrap.dedent("""\
            zarvo_package(NAMESPACE testing NAME zarvo_testing DEPS engine_common_errors)
            target_link_libraries(zarvo_testing PUBLIC engine_log) # the log capture
        """)
        with Tree(files) as t:
            self.assertEqual(t.findings(), [])

    def test_a_source_added_to_another_target_belongs_to_it(self):
        # The package below core-adapter holds a file that core-adapter's own
        # library compiles: its includes are core-adapter's, no cycle.
        files = including("core-adapter/extra/engine/members.cpp", "core-adapter")
        files["core-adapter/CMakeLists.txt"] = textwrap.dedent("""\
            zarvo_package(DEPS engine_tunnel engine_ntp core_adapter_extra)
            target_sources(core_adapter PRIVATE extra/engine/members.cpp)
        """)
        deps = {"core-adapter/extra": "engine_tunnel"}
        with Tree(files, deps) as t:
            self.assertEqual(t.findings(), [])
        # Without the line it is the sub-package's, which reaches up.
        files["core-adapter/CMakeLists.txt"] = "zarvo_package(DEPS engine_tunnel engine_ntp core_adapter_extra)\n"
        with Tree(files, deps) as t:
            self.assertIn(("undeclared", "core-adapter/extra", "core-adapter"), t.findings())

    def test_cycles_are_reported_on_each_edge(self):
        files = {**including("engine/component/dialer/dialer.cpp", "engine/component/ca"),
                 **including("engine/component/ca/pool.cpp", "engine/component/dialer")}
        deps = {"engine/component/dialer": "engine_common_net engine_component_ca",
                "engine/component/ca": "engine_constant engine_component_dialer"}
        with Tree(files, deps) as t:
            self.assertEqual(t.findings(), [("cycle", "engine/component/ca", "engine/component/dialer"),
                                            ("cycle", "engine/component/dialer", "engine/component/ca")])

    def test_a_cycle_through_tests_only_is_none(self):
        files = including("engine/component/dialer/tests/dialer_test.cpp", "engine/component/ca")
        deps = {"engine/component/ca": "engine_constant engine_component_dialer",
                "engine/component/dialer": "engine_common_net TEST_DEPS engine_component_ca"}
        with Tree(files, deps) as t:
            self.assertEqual(t.findings(), [])


class Report(unittest.TestCase):
    BAD = including("engine/component/ca/pool.cpp", "engine/ntp")
    BAD_DEPS = {"engine/component/ca": "engine_constant engine_ntp"}

    def test_message_names_place_edge_and_rule(self):
        with Tree({"engine/component/ca/pool.cpp": '#include <string>\n\n#include "engine/ntp/ntp.h"\n'},
                  self.BAD_DEPS) as t:
            rc, out = t.main()
        self.assertEqual(rc, 1)
        self.assertIn("engine/component/ca/pool.cpp:3: layer: engine/component/ca -> engine/ntp: "
                      "includes engine/ntp; engine/component sits below engine/ntp", out)
        self.assertIn("engine/component/ca/CMakeLists.txt:1: layer: engine/component/ca -> engine/ntp: "
                      "declares DEPS engine_ntp", out)

    def test_clean_tree_passes(self):
        with Tree() as t:
            rc, out = t.main()
        self.assertEqual(rc, 0, out)
        self.assertIn("check-layers: ok", out)

    def test_listed_finding_passes(self):
        with Tree(self.BAD, self.BAD_DEPS, allow=["layer: engine/component/ca -> engine/ntp"]) as t:
            rc, out = t.main()
        self.assertEqual(rc, 0, out)
        self.assertIn("1 known finding", out)

    def test_stale_entry_fails(self):
        with Tree(allow=["layer: engine/component/ca -> engine/ntp"]) as t:
            rc, out = t.main()
        self.assertEqual(rc, 1)
        self.assertIn("no longer found", out)

    def test_list_prints_the_graph_and_the_findings(self):
        with Tree(self.BAD, self.BAD_DEPS) as t:
            rc, out = t.main("--list")
        self.assertEqual(rc, 0)
        self.assertIn("engine/component/ca [engine 3] target engine_component_ca\n"
                      "  includes engine/ntp (1)\n", out)
        self.assertIn("platform [platform] target platform\n  declares engine_common_errors\n", out)
        self.assertIn("\nlayer: engine/component/ca -> engine/ntp\n", out)


if __name__ == "__main__":
    unittest.main()
