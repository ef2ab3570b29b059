#!/usr/bin/env python3
"""Checks the include rules between the packages of the tree.

A package is a folder with a CMakeLists.txt (the repository root aside); a
file belongs to the nearest such folder above it, and a package's tests/ and
fuzz/ folders belong to it. An edge is an `#include "..."` of a file of
another package, or a package named in the DEPS a package declares (its
zarvo_package line, or target_link_libraries of its target). The script reads
sources and CMakeLists only (no compiler: the whole tree takes a second).

Layers, from the bottom:

  the bottom    engine/common/errors (Error, Result). It includes and links
                nothing of ours, so everything else may use it.
  platform      OS services behind small interfaces; on the bottom only.
  the base      engine/common/{text, netip, pool, buf, async, asio, net}: text
                helpers, addresses, buffers, the cancellable wait and
                contexts, and the connection interface. They use the bottom,
                platform and each other only.
  lib/          the self-contained libraries (crypto, TLS engine, DNS and
                DHCP messages): lib/ and the base only.
  engine/common the rest of the common packages: engine/common and platform
                only (no lib/, no engine package above common).
  engine/       the areas above common are ranked (ENGINE_RANKS below); a
                package includes areas of its own rank or lower, lib/ and
                platform, never a higher one (the component layer does not
                reach into the tunnel or the NTP service; those pass what the
                components need in).
  the rest      core-adapter/, the programs, bench/ and the test support in
                tests/ sit on top and may include any package.

Rules (the kind printed with each finding):

  bottom        the bottom includes or declares a package of ours.
  platform      platform includes or declares more than the bottom.
  base          a base package reaches outside the base.
  lib           a lib/ package reaches outside lib/ and the base.
  common        an engine/common package reaches outside engine/common and
                platform.
  layer         an engine package reaches an area ranked above its own.
  cycle         library edges (includes and declared DEPS of the package's
                own sources) close a cycle between packages.
  undeclared    a package includes a file of a package its DEPS do not reach
                (directly or through the DEPS of what it declares); it
                compiles because every target sees the whole tree, and links
                only by luck.

Tests and fuzzers (the tests/ and fuzz/ folders of a package) are programs at
the top of the graph: their includes must be reached by the package's DEPS,
TEST_DEPS, fuzzer DEPS or the test support, and they may include any package
(an integration test beside its package is no cycle in the libraries). The
layer rules and the cycle rule judge the package's own sources.

Known findings listed in the allow-list file (scripts/layers-allow.txt, one
`<rule>: <from> -> <to>` a line, read by scripts/allowlist.py) are reported
as known and do not fail the run; a listed finding no longer found fails it
until its line is removed.

Usage: check-layers.py [--root DIR] [--allow FILE] [--list]
  --list  prints every package with its layer, what it includes (with the
          number of include lines; "test" marks edges only tests or fuzzers
          make) and what it declares, then the findings as allow-list lines.
Exit status 0 when every finding is allowed, 1 otherwise.
"""

import argparse
import collections
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import allowlist  # noqa: E402

BOTTOM = "engine/common/errors"
BASE = {BOTTOM, "platform"} | {f"engine/common/{p}" for p in
                               ("text", "netip", "pool", "buf", "async", "asio", "net")}

# Areas of engine/ above engine/common, lowest first. An area is engine/<name>;
# a package takes the rank of its area.
ENGINE_RANKS = [
    ["common"],
    ["log"],
    ["constant"],
    ["component", "context"],
    ["transport", "ntp", "tunnel", "rules"],
    ["adapter", "dns"],
    ["listener"],
    ["config"],
    ["hub"],
]
RANK = {f"engine/{area}": i for i, areas in enumerate(ENGINE_RANKS) for area in areas}

SOURCE_EXT = (".h", ".hpp", ".inc", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Folders of a package that hold programs built on it rather than its library.
PROGRAM_DIRS = {"tests", "fuzz"}
SKIP_DIRS = {"build", "docs", "scripts", "cmake"}


class Finding:
    def __init__(self, rule, frm, to, where, why):
        self.rule, self.frm, self.to, self.where, self.why = rule, frm, to, where, why

    def key(self):
        return f"{self.rule}: {self.frm} -> {self.to}"

    def __str__(self):
        return f"{self.where}: {self.rule}: {self.frm} -> {self.to}: {self.why}"


class Package:
    def __init__(self, path):
        self.path = path
        self.target = path.replace("/", "_").replace("-", "_")
        self.deps = []          # [(target, line)] of the library
        self.program_deps = []  # [(target, line)] of its tests, fuzzers, programs
        self.includes = []      # [(to package, file, line, is program source)]


def is_package_dir(rel):
    parts = rel.split("/")
    return rel != "." and "tests" not in parts[1:] and "fuzz" not in parts[1:]


def find_packages(root):
    """Package folders and the C/C++ sources of the tree (root-relative)."""
    packages, sources = {}, []
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        dirs[:] = sorted(x for x in dirs if not x.startswith(".")
                         and not (rel == "." and (x in SKIP_DIRS or x.startswith("build"))))
        if "CMakeLists.txt" in files and is_package_dir(rel):
            packages[rel] = Package(rel)
        sources += [os.path.normpath(os.path.join(rel, f)) for f in sorted(files) if f.endswith(SOURCE_EXT)]
    return packages, sources


def owner(packages, path):
    d = os.path.dirname(path)
    while d:
        if d in packages:
            return d
        d = os.path.dirname(d)
    return None


def is_program_source(pkg, path):
    return bool(PROGRAM_DIRS & set(os.path.relpath(path, pkg).split("/")[:-1]))


def cmake_commands(text):
    """(name, [arguments], line) of each command call of a CMakeLists."""
    text = re.sub(r"#[^\n]*", lambda m: " " * len(m.group(0)), text)
    for m in re.finditer(r"\b(\w+)\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        args = [a.strip('"') for a in text[m.end():i - 1].split()]
        yield m.group(1), args, text.count("\n", 0, m.start()) + 1


def keyword_values(args, keyword, keywords):
    out, on = [], False
    for a in args:
        if a in keywords:
            on = a == keyword
        elif on:
            out.append(a)
    return out


PACKAGE_KEYS = {"NAME", "NAMESPACE", "DEPS", "TEST_DEPS", "TEST_LABELS", "EXCLUDE"}
PROGRAM_KEYS = {"SOURCES", "DEPS"}
SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE"}


def read_cmake(pkg, text):
    """Fills the package's target name and declared dependencies."""
    commands = list(cmake_commands(text))
    own_library = False
    for name, args, line in commands:
        if name == "zarvo_package":
            own_library = True
            if "NAME" in args:
                pkg.target = keyword_values(args, "NAME", PACKAGE_KEYS)[0]
            pkg.deps += [(d, line) for d in keyword_values(args, "DEPS", PACKAGE_KEYS)]
            pkg.program_deps += [(d, line) for d in keyword_values(args, "TEST_DEPS", PACKAGE_KEYS)]
        elif name == "add_library" and args:
            own_library = True
            pkg.target = args[0]
    for name, args, line in commands:
        if name in ("zarvo_program", "zarvo_bench", "zarvo_fuzzer"):
            deps = [(d, line) for d in keyword_values(args[1:], "DEPS", PROGRAM_KEYS)]
            # A folder without a library of its own is its program: what the
            # program links is what the folder's sources may use.
            if own_library or name == "zarvo_fuzzer":
                pkg.program_deps += deps
            else:
                pkg.deps += deps
        elif name == "target_link_libraries" and args:
            deps = [(d, line) for d in args[1:] if d not in SCOPES]
            if args[0] == pkg.target:
                pkg.deps += deps
            else:
                pkg.program_deps += deps


def added_sources(pkg, text):
    """(target, source path) of each target_sources call: the file is part of
    that target, wherever it lies."""
    for name, args, _ in cmake_commands(text):
        if name == "target_sources" and args:
            for a in args[1:]:
                if a not in SCOPES and a.endswith(SOURCE_EXT) and "$" not in a:
                    yield args[0], os.path.normpath(os.path.join(pkg.path, a))


def load(root):
    packages, sources = find_packages(root)
    added = {}
    for pkg in packages.values():
        with open(os.path.join(root, pkg.path, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        read_cmake(pkg, text)
        added.update({path: target for target, path in added_sources(pkg, text)})
    by_target_path = {pkg.target: pkg.path for pkg in packages.values()}
    for path in sources:
        frm = by_target_path.get(added.get(path)) or owner(packages, path)
        if frm is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for n, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                to = owner(packages, os.path.normpath(m.group(1)))
                if to is not None and to != frm:
                    packages[frm].includes.append((to, path, n, is_program_source(frm, path)))
    return packages


def layer(path):
    """(name of the layer, engine rank or None) of a package."""
    if path == BOTTOM:
        return "bottom", None
    if path == "platform":
        return "platform", None
    if path in BASE:
        return "base", None
    if path.split("/")[0] == "lib":
        return "lib", None
    if path.startswith("engine/common/"):
        return "common", None
    area = "/".join(path.split("/")[:2])
    if area in RANK:
        return "engine", RANK[area]
    return "top", None


def breach(frm, to):
    """The rule an edge from package frm to package to breaks, with why, or None."""
    kind, rank = layer(frm)
    to_kind, to_rank = layer(to)
    if kind == "bottom":
        return "bottom", "the bottom uses nothing of ours"
    if kind == "platform" and to != BOTTOM:
        return "platform", "platform sits on engine/common/errors only"
    if kind == "base" and to not in BASE:
        return "base", "the base uses the bottom, platform and the base only"
    if kind == "lib" and to_kind not in ("lib",) and to not in BASE:
        return "lib", "lib/ uses lib/ and the base only"
    if kind == "common" and not (to.startswith("engine/common/") or to == "platform"):
        return "common", "engine/common uses engine/common and platform only"
    if kind == "engine" and to_rank is not None and to_rank > rank:
        return "layer", f"{'/'.join(frm.split('/')[:2])} sits below {'/'.join(to.split('/')[:2])}"
    if kind == "engine" and to_kind == "top":
        return "layer", "the engine does not use the layers above it"
    return None


def reach(packages, by_target, starts):
    """Packages reached from the targets starts through declared DEPS."""
    seen, todo = set(), list(starts)
    while todo:
        t = todo.pop()
        p = by_target.get(t)
        if p is None or p.path in seen:
            continue
        seen.add(p.path)
        todo += [d for d, _ in p.deps]
    return seen


def library_edges(packages, by_target):
    """{(from, to): where} of the includes and DEPS of the packages' own sources."""
    edges = {}
    for pkg in packages.values():
        for to, path, n, program in pkg.includes:
            if not program:
                edges.setdefault((pkg.path, to), f"{path}:{n}")
        for d, line in pkg.deps:
            if d in by_target and by_target[d].path != pkg.path:
                edges.setdefault((pkg.path, by_target[d].path), f"{pkg.path}/CMakeLists.txt:{line}")
    return edges


def cycles(nodes, edges):
    """Strongly connected components of more than one package."""
    adj = collections.defaultdict(list)
    for a, b in edges:
        adj[a].append(b)
    index, low, stack, on, out = {}, {}, [], set(), []
    for start in nodes:
        if start in index:
            continue
        # Tarjan's algorithm without recursion: (node, iterator over successors).
        work = [(start, iter(sorted(adj[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(adj[w]))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return out


def check(packages):
    by_target = {p.target: p for p in packages.values()}
    findings = []
    for pkg in sorted(packages.values(), key=lambda p: p.path):
        lib_reach = reach(packages, by_target, [pkg.target])
        prog_reach = reach(packages, by_target, [pkg.target, "zarvo_testing"] + [d for d, _ in pkg.program_deps])
        for to, path, n, program in pkg.includes:
            where = f"{path}:{n}"
            rule = None if program else breach(pkg.path, to)
            if rule:
                findings.append(Finding(rule[0], pkg.path, to, where, f"includes {to}; {rule[1]}"))
            if to not in (prog_reach if program else lib_reach):
                findings.append(Finding("undeclared", pkg.path, to, where,
                                        f"includes {to}, which the package's "
                                        f"{'DEPS and TEST_DEPS' if program else 'DEPS'} do not reach"))
        for d, line in pkg.deps:
            if d not in by_target or by_target[d].path == pkg.path:
                continue
            to = by_target[d].path
            rule = breach(pkg.path, to)
            if rule:
                findings.append(Finding(rule[0], pkg.path, to, f"{pkg.path}/CMakeLists.txt:{line}",
                                        f"declares DEPS {d}; {rule[1]}"))
    edges = library_edges(packages, by_target)
    for comp in cycles(sorted(packages), edges):
        members = set(comp)
        for (a, b), where in sorted(edges.items()):
            if a in members and b in members:
                findings.append(Finding("cycle", a, b, where,
                                        f"part of the cycle among {', '.join(comp)}"))
    # One finding per edge, rule and place.
    unique = {}
    for f in findings:
        unique.setdefault((f.key(), f.where), f)
    return list(unique.values())


def print_list(packages):
    for pkg in sorted(packages.values(), key=lambda p: p.path):
        kind, rank = layer(pkg.path)
        print(f"{pkg.path} [{kind}{'' if rank is None else f' {rank}'}] target {pkg.target}")
        counts = collections.Counter((to, program) for to, _, _, program in pkg.includes)
        for to in sorted({to for to, _ in counts}):
            lib_n, prog_n = counts[(to, False)], counts[(to, True)]
            print(f"  includes {to} ({lib_n + prog_n}{'' if lib_n else ', test'})")
        for d in sorted({d for d, _ in pkg.deps}):
            print(f"  declares {d}")


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.dirname(here))
    ap.add_argument("--allow", default=os.path.join(here, "layers-allow.txt"))
    ap.add_argument("--list", action="store_true", help="print the package graph and the findings as allow-list lines")
    args = ap.parse_args(argv)

    packages = load(args.root)
    findings = sorted(check(packages), key=lambda f: (f.where, f.rule))
    if args.list:
        print_list(packages)
        for k in sorted({f.key() for f in findings}):
            print(k)
        return 0

    allowed = allowlist.read(args.allow)
    bad = [f for f in findings if f.key() not in allowed]
    known = {f.key() for f in findings} & allowed
    return allowlist.report("check-layers", bad, known, sorted(allowed - known), os.path.relpath(args.allow, args.root),
                            os.path.relpath(__file__, args.root), f"ok ({len(packages)} packages)")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
