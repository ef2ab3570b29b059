#!/usr/bin/env python3
"""Checks source rules that the compiler of one configuration does not see.

A source that compiles where CI builds it may still fail in a configuration
a developer tries: a unity batch lends each source the includes and
using-declarations of the sources before it, and GCC 12 takes constructs
that clang 14 (the fuzz preset's compiler) refuses. This script finds such
sources by reading them (no compiler: the whole tree takes seconds).

  support-include  A test, fuzz harness or benchmark source (a file under a
                   tests/ or fuzz/ folder, or under bench/) names a function,
                   type, constant or macro that a header of the test support
                   (tests/support/) declares, and does not include that
                   header, itself or through a header of a tests/ folder it
                   includes (a package's fixture header, which may hand the
                   support on with using-declarations). Another support
                   header that happens to include it does not count. Such a
                   source compiles only while a unity batch puts a source
                   that includes the header before it.
                   The names are read from the support headers: what they
                   declare at namespace scope (detail namespaces aside) and
                   the macros they define. A name counts where it is
                   qualified with its namespace (`testing::WaitUntil`,
                   `zarvo::pipeline::Curl`) and, unqualified, where the file
                   opens it (its namespace, `using namespace zarvo::testing`,
                   `using zarvo::testing::WaitUntil`, itself or through its
                   fixture headers). Where the file or its fixture headers
                   declare a name of their own that a support header also
                   declares, only `zarvo::`-qualified uses count.
  support-using    A source names a support function or type unqualified
                   where nothing in it or its fixture headers opens the name:
                   it compiles only where a neighbour's using-declaration
                   reaches it in a unity batch.
  binding-capture  A lambda captures a structured binding, by name (`for
                   (auto& [ex, s] : m) asio::post(ex, [s] {...})`) or under a
                   default capture whose body names it (`[&] { return
                   s.Ready(); }`). C++20 allows it and GCC 12 takes it;
                   clang 14 refuses it. Capture a copy under a name of its
                   own (`[s = s]`), or bind the element to a variable first.

A justified exception is marked on its line or the line above with
`// source-ok: <reason>`.

Usage: check-sources.py [--root DIR] [paths...]
Without paths, every top-level folder of the tree is checked (as the
coroutine check walks it).
Exit status 0 when nothing unmarked is found, 1 otherwise.
"""

import argparse
import bisect
import importlib.util
import os
import re
import sys

# The tree is walked as the coroutine check walks it.
_spec = importlib.util.spec_from_file_location(
    "check_coroutines", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-coroutines.py"))
walk = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(walk)

SUPPORT = "tests/support/"
MARKER = re.compile(r"//\s*source-ok:\s*\S")
SUPPORT_SPACES = ("testing", "pipeline", "hysteriatest", "masquetest")

# Comments, string and character literals (raw strings included), and
# preprocessor lines with their continuations: blanked, newlines kept.
NOISE_RE = re.compile(
    r"""//[^\n]*
      | /\*.*?\*/
      | (?:\bu8|\bu|\bU|\bL)?R"(?P<d>[^()\\\s]{0,16})\(.*?\)(?P=d)"
      | "(?:[^"\\\n]|\\.)*"
      | (?<![0-9A-Za-z_])'(?:[^'\\\n]|\\.)+'
      | ^[ \t]*\#(?:[^\n\\]|\\.)*
    """,
    re.S | re.M | re.X,
)
TOKEN_RE = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|::|->|&&|[^\sA-Za-z_0-9]")
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
DEFINE_RE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z_0-9]*)", re.M)
USING_DECL_RE = re.compile(r"\busing\s+(?:(?:::\s*)?zarvo\s*::\s*)?(testing|pipeline|hysteriatest|masquetest)\s*::\s*([A-Za-z_]\w*)\s*;")
USING_NS_RE = re.compile(r"\busing\s+namespace\s+(::\s*)?(zarvo\s*::\s*)?(testing|pipeline|hysteriatest|masquetest)\s*;")
NAMESPACE_RE = re.compile(r"\bnamespace\s+zarvo\s*::\s*(testing|pipeline|hysteriatest|masquetest)\b")
IDENT = re.compile(r"[A-Za-z_]")
NOT_NAMES = {
    "alignas", "alignof", "auto", "bool", "break", "case", "catch", "char", "class", "const", "consteval",
    "constexpr", "continue", "decltype", "default", "delete", "do", "double", "else", "enum", "explicit",
    "extern", "final", "float", "for", "friend", "if", "inline", "int", "long", "mutable", "namespace",
    "new", "noexcept", "operator", "override", "private", "protected", "public", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "struct", "switch", "template", "this",
    "throw", "try", "typedef", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "while", "co_await", "co_return", "co_yield",
}


def blank(m):
    return re.sub(r"[^\n]", " ", m.group(0))


class Source:
    """One file: its tokens (comments, literals and directives left out),
    with line numbers and bracket matches made on demand."""

    def __init__(self, path, text):
        self.path = path
        self.raw = text
        self.lines = text.split("\n")
        code = NOISE_RE.sub(blank, text)
        starts = [m.start() for m in re.finditer("\n", code)]
        self.tok = []
        self.line = []
        for m in TOKEN_RE.finditer(code):
            self.tok.append(m.group(0))
            self.line.append(bisect.bisect_left(starts, m.start()) + 1)
        self._match = None

    def t(self, i):
        return self.tok[i] if 0 <= i < len(self.tok) else ""

    def brackets(self):
        """(match, parent): the partner of every bracket, and the innermost
        open bracket around every token (-1 at file scope)."""
        if self._match is None:
            match, parent, stack = {}, [-1] * len(self.tok), []
            pairs = {")": "(", "]": "[", "}": "{"}
            for i, s in enumerate(self.tok):
                parent[i] = stack[-1] if stack else -1
                if s in ("(", "[", "{"):
                    stack.append(i)
                elif s in pairs:
                    while stack and self.tok[stack[-1]] != pairs[s]:
                        stack.pop()  # a bracket a macro hides
                    if stack:
                        j = stack.pop()
                        match[i], match[j] = j, i
                        parent[i] = parent[j]
            self._match, self._parent = match, parent
        return self._match, self._parent

    def marked(self, line):
        return any(MARKER.search(self.lines[n - 1]) for n in (line, line - 1) if 1 <= n <= len(self.lines))


class Finding:
    def __init__(self, src, line, kind, message):
        self.path, self.line, self.kind, self.message = src.path, line, kind, message
        self.marked = src.marked(line)

    def __str__(self):
        return f"{self.path}:{self.line}: {self.kind}: {self.message}"


# ---------------------------------------------------------------------------
# support-include, support-using


def namespace_names(s):
    """{index of '{': [names]} for every namespace body of s."""
    out = {}
    for i, tok in enumerate(s.tok):
        if tok != "{":
            continue
        j, parts = i - 1, []
        while IDENT.match(s.t(j)) and s.t(j) not in ("namespace", "inline") or s.t(j) == "::":
            if s.t(j) != "::":
                parts.insert(0, s.t(j))
            j -= 1
        if s.t(j) == "inline":
            j -= 1
        if s.t(j) == "namespace":
            out[i] = parts
    return out


def declared_names(s):
    """{name: namespace path} of what s declares at namespace scope: classes,
    aliases, using-declarations, functions, variables and constants."""
    match, parent = s.brackets()
    ns = namespace_names(s)
    paths = {-1: []}

    def path_of(b):
        if b not in paths:
            up = path_of(parent[b])
            paths[b] = None if up is None or b not in ns else up + ns[b]
        return paths[b]

    out = {}
    first = True  # the token begins a declaration
    for i, tok in enumerate(s.tok):
        if tok in (";", "{", "}"):
            first = True
            continue
        was_first, first = first, False
        p = parent[i]
        if p >= 0 and s.tok[p] != "{":
            continue  # parameters, template arguments, initialisers
        path = path_of(p)
        if not path or "detail" in path or not IDENT.match(tok) or tok in NOT_NAMES:
            continue
        prev, nxt = s.t(i - 1), s.t(i + 1)
        if prev == "namespace":
            continue
        name = None
        if prev in ("class", "struct", "union", "enum"):
            name = tok if nxt in ("{", ":", ";", "final") else None
        elif prev == "using":
            name = tok if nxt == "=" else None
        elif prev == "::":
            k = i
            while s.t(k - 1) == "::" and IDENT.match(s.t(k - 2)):
                k -= 2
            if nxt == ";" and s.t(k - 1) == "using":
                name = tok  # using zarvo::testing::X;
        elif prev not in (".", "->", ","):
            # A function (the name before its parameters) or a variable (the
            # name before its initialiser), after at least one type token.
            if nxt == "(" or (nxt in ("=", "{", ";") and not was_first):
                if not any(s.t(k) == "(" for k in range(statement_start(s, i), i)):
                    name = tok
        if name and name not in out:
            out[name] = path
    return out


def statement_start(s, i):
    k = i
    while k > 0 and s.t(k - 1) not in (";", "{", "}"):
        k -= 1
    return k


def qualifier(s, i):
    """The names before token i (`a::b::X` -> ['a', 'b']) and whether the
    chain starts at '::'."""
    quals, k = [], i - 1
    while s.t(k) == "::":
        if IDENT.match(s.t(k - 1)) and s.t(k - 1) not in NOT_NAMES:
            quals.insert(0, s.t(k - 1))
            k -= 2
        else:
            return quals, True
    return quals, False


class Tree:
    def __init__(self, sources):
        self.text = sources
        self.parsed = {}
        self.support = {}  # name -> [(header, namespace or None for a macro)]
        for path in sorted(sources):
            if path.startswith(SUPPORT) and path.endswith(".h"):
                for name, ns in declared_names(self.source(path)).items():
                    self.support.setdefault(name, []).append((path, ns[-1]))
                for name in DEFINE_RE.findall(sources[path]):
                    self.support.setdefault(name, []).append((path, None))
        self.word = re.compile(r"\b(?:" + "|".join(map(re.escape, sorted(self.support))) + r")\b")
        self.fixture_info = {}

    def source(self, path):
        if path not in self.parsed:
            self.parsed[path] = Source(path, self.text[path])
        return self.parsed[path]

    def resolve(self, inc, path):
        if inc in self.text:
            return inc
        rel = os.path.normpath(os.path.join(os.path.dirname(path), inc))
        return rel if rel in self.text else None

    def includes(self, path):
        return [r for r in (self.resolve(i, path) for i in INCLUDE_RE.findall(self.text[path])) if r]

    def fixtures(self, path, seen=None):
        """The headers of tests/ folders (the support's aside) that path
        includes, directly or through each other, and a source's own header
        (foo.h beside foo.cpp), whose includes it may rely on."""
        if seen is None:
            seen = set()
            own = os.path.splitext(path)[0] + ".h"
            if path.endswith(".cpp") and own in self.includes(path):
                seen.add(own)
        for r in self.includes(path):
            if r not in seen and not r.startswith(SUPPORT) and "tests" in r.split("/")[:-1]:
                seen.add(r)
                self.fixtures(r, seen)
        return seen

    def opened(self, path):
        """(support namespaces opened whole, single names opened, names
        declared of its own) by path's text alone."""
        if path not in self.fixture_info:
            text = self.text[path]
            spaces = {m.group(3) for m in USING_NS_RE.finditer(text) if not (m.group(1) and not m.group(2))}
            spaces |= set(NAMESPACE_RE.findall(text))
            names = {m.group(2) for m in USING_DECL_RE.finditer(text)}
            own = set()
            if not path.startswith(SUPPORT) and self.word.search(text):
                own = {n for n in declared_names(self.source(path)) if n in self.support}
            self.fixture_info[path] = (spaces, names, own)
        return self.fixture_info[path]


def is_support_user(path):
    parts = path.split("/")
    return parts[0] == "bench" or "tests" in parts[:-1] or "fuzz" in parts[:-1]


def check_support(tree, path, out):
    text = tree.text[path]
    if not tree.word.search(text):
        return
    s = tree.source(path)
    fixtures = tree.fixtures(path)
    reached = set(tree.includes(path))
    spaces, names, own = set(), set(), set()
    for p in [path] + sorted(fixtures):
        a, b, c = tree.opened(p)
        spaces |= a
        names |= b
        own |= c
        reached |= set(tree.includes(p)) if p != path else set()
    missing, unopened = {}, {}
    for i, tok in enumerate(s.tok):
        cands = tree.support.get(tok)
        if not cands or s.t(i - 1) in (".", "->"):
            continue
        if any(h == path for h, _ in cands):
            continue
        quals, rooted = qualifier(s, i)
        hits = []
        for header, space in cands:
            if space is None:
                ok = not quals and tok not in own  # a macro
            elif quals:
                full = len(quals) >= 2 and quals[-2] == "zarvo"
                ok = quals[-1] == space and (full or (not rooted and tok not in own))
            elif tok in own:
                ok = False
            elif space in spaces or tok in names:
                ok = True
            else:
                ok = False
                if names_unopened(s, i):
                    unopened.setdefault((header, tok), s.line[i])
            if ok:
                hits.append(header)
        if hits and not reached.intersection(hits):
            missing.setdefault(hits[0], (s.line[i], tok))
    for header, (line, name) in sorted(missing.items(), key=lambda kv: kv[1]):
        out.append(Finding(s, line, "support-include", f"`{name}` is declared in {header}, which is not included"))
    qualified = set()
    for p in [path] + sorted(fixtures):
        f = tree.source(p)
        qualified |= {tok for i, tok in enumerate(f.tok) if tok in tree.support and f.t(i - 1) == "::"}
    for (header, name), line in sorted(unopened.items(), key=lambda kv: kv[1]):
        # A name the file also qualifies is a class it derives from, named
        # in its constructors (the injected class name).
        if header in reached and name not in qualified:
            out.append(Finding(s, line, "support-using",
                               f"`{name}` ({header}) is named unqualified, but nothing here opens it"))


NAMING_KEYWORDS = {"return", "co_return", "co_await", "co_yield", "new", "public", "private", "protected",
                   "virtual", "const", "typename", "throw", "case", "else", "do", "sizeof", "decltype"}


def names_unopened(s, i):
    """Token i, unqualified, names an entity (a call, a type), not one the
    source declares itself here (a member function, an enumerator)."""
    prev = s.t(i - 1)
    if prev == "::" or s.t(i + 1) == ":":
        return False
    if (IDENT.match(prev) and prev not in NAMING_KEYWORDS) or prev == ">":
        return False  # the name of a declaration: `Task<void> Run()`
    _, parent = s.brackets()
    p = parent[i]
    if p >= 0 and s.t(p) == "{":
        k = statement_start(s, p)
        if "enum" in s.tok[k:p]:
            return False
    return True


# ---------------------------------------------------------------------------
# binding-capture

BINDING_HINT = re.compile(r"\bauto\s*&{0,2}\s*\[")


def binding_scopes(s):
    """[(names, first token, end token)] of the structured bindings in s."""
    match, parent = s.brackets()
    out = []
    for i, tok in enumerate(s.tok):
        if tok != "[" or i not in match:
            continue
        k = i - 1
        if s.t(k) in ("&", "&&"):
            k -= 1
        if s.t(k) != "auto":
            continue
        close = match[i]
        names = {s.t(j) for j in range(i + 1, close) if IDENT.match(s.t(j))}
        p = parent[i]
        if p >= 0 and s.t(p) == "(" and s.t(p - 1) in ("for", "if", "switch", "while"):
            # for (auto& [a, b] : m) <statement>; if (auto [a, b] = f(); ...)
            end = statement_end(s, match.get(p, p) + 1)
            if s.t(p - 1) == "if" and s.t(end) == "else":
                end = statement_end(s, end + 1)
        else:
            end = match.get(p, len(s.tok)) if p >= 0 else len(s.tok)
        out.append((names, close + 1, end))
    return out


def statement_end(s, k):
    """The token after the statement that starts at k."""
    match, _ = s.brackets()
    if s.t(k) == "{":
        return match.get(k, len(s.tok)) + 1
    if s.t(k) in ("for", "while", "if", "switch") and s.t(k + 1) == "(":
        end = statement_end(s, match.get(k + 1, k + 1) + 1)
        if s.t(k) == "if" and s.t(end) == "else":
            end = statement_end(s, end + 1)
        return end
    while k < len(s.tok) and s.t(k) != ";":
        k = match[k] + 1 if s.t(k) in ("(", "[", "{") and k in match else k + 1
    return k + 1


def lambdas(s, lo, hi):
    """(intro '[', its ']', parameter '(' or None, body '{') of the lambdas
    in lo..hi."""
    match, _ = s.brackets()
    for k in range(lo, hi):
        if s.t(k) != "[" or k not in match:
            continue
        before = s.t(k - 1)
        if IDENT.match(before) and before not in ("return", "co_return", "co_await", "co_yield", "case"):
            continue
        if before in (")", "]", ">") or s.t(k + 1) == "[":
            continue
        close = match[k]
        j, params = close + 1, None
        if s.t(j) == "<" :  # []<class T>(...)
            while j < hi and s.t(j) != ">":
                j += 1
            j += 1
        if s.t(j) == "(" and j in match:
            params = j
            j = match[j] + 1
        while j < hi and s.t(j) not in ("{", ";", ")", "}", ","):
            j = match[j] + 1 if s.t(j) in ("(", "[") and j in match else j + 1
        if s.t(j) == "{" and j in match:
            yield k, close, params, j


def check_bindings(tree, path, out):
    if not BINDING_HINT.search(tree.text[path]):
        return
    s = tree.source(path)
    match, _ = s.brackets()
    seen = set()
    for names, lo, hi in binding_scopes(s):
        for k, close, params, body in lambdas(s, lo, hi):
            shadowed = set()
            if params is not None:
                shadowed = {s.t(j) for j in range(params + 1, match[params]) if IDENT.match(s.t(j))}
            caps = split_commas(s, k + 1, close)
            for c in caps:  # init-captures: [s = s], [&r = s]
                if "=" in c and c.index("=") > 0:
                    shadowed.add(c[c.index("=") - 1])
            default = any(c == ["="] or c == ["&"] for c in caps)
            hit = None
            for c in caps:
                name = c[-1] if c and (len(c) == 1 or c[:-1] == ["&"]) else None
                if name in names and name not in shadowed:
                    hit = name
            if hit is None and default:
                for j in range(body + 1, match[body]):
                    if (s.t(j) in names and s.t(j) not in shadowed and s.t(j - 1) not in (".", "->", "::")
                            and s.t(j + 1) != "::"):
                        hit = s.t(j)
                        break
            if hit is not None and (k, hit) not in seen:
                seen.add((k, hit))
                out.append(Finding(s, s.line[k], "binding-capture",
                                   f"the lambda captures the structured binding `{hit}`, which clang 14 refuses; "
                                   f"capture `{hit} = {hit}` or bind the element to a variable first"))


def split_commas(s, lo, hi):
    match, _ = s.brackets()
    parts, cur, k = [], [], lo
    while k < hi:
        if s.t(k) == ",":
            parts.append(cur)
            cur = []
            k += 1
            continue
        if s.t(k) in ("(", "[", "{") and k in match:
            cur.extend(s.tok[k:match[k] + 1])
            k = match[k] + 1
            continue
        cur.append(s.t(k))
        k += 1
    if cur:
        parts.append(cur)
    return parts


# ---------------------------------------------------------------------------


def check_tree(sources, wanted=None):
    """sources: {path: text}. Findings of the files in wanted (default all)."""
    tree = Tree(sources)
    out = []
    for path in sorted(sources):
        if wanted is not None and path not in wanted:
            continue
        if is_support_user(path):
            check_support(tree, path, out)
        check_bindings(tree, path, out)
    return out


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.dirname(here))
    ap.add_argument("paths", nargs="*")
    args = ap.parse_args(argv)
    roots = walk.scan_roots(args.root)
    wanted = set(walk.files_under(args.root, args.paths or roots))
    sources = {}
    for rel in sorted(set(walk.files_under(args.root, roots)) | wanted):
        with open(os.path.join(args.root, rel), encoding="utf-8", errors="replace") as f:
            sources[rel] = f.read()
    bad = [f for f in check_tree(sources, wanted) if not f.marked]
    for f in bad:
        print(f)
    if bad:
        print(f"check-sources: {len(bad)} finding(s); the rules are in {os.path.relpath(__file__, args.root)}")
        return 1
    print("check-sources: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
