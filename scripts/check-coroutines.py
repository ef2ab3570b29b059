#!/usr/bin/env python3
"""Checks the coroutine rules that GCC 12 does not enforce for us.

GCC 12 miscompiles some coroutine shapes that are valid C++ (temporaries in
a co_await expression destroyed twice or never), and a coroutine frame can
outlive what it refers to. The code base keeps three rules; this script finds
breaches by reading the sources (no compiler: the whole tree takes seconds).

  reference-parameter  A coroutine (a function or lambda whose body holds
                       co_await, co_return or co_yield) takes a parameter by
                       reference (T&, const T&, T&&): it may run after the
                       argument is gone. Take it by value (a ConnPtr, a
                       std::string; spans are values whose memory the caller
                       keeps while it awaits).
                       Allowed: a coroutine declared in no header whose every
                       use in the tree is a call awaited on the spot
                       (`co_await F(...)`) passing named objects (`x`, `*p`,
                       `p->m`, `std::move(x)`) to its reference parameters;
                       the suspended caller keeps them alive.
  capturing-lambda     A lambda coroutine with captures: the frame refers to
                       the closure, which is usually a temporary gone at the
                       first suspension. Pass what it needs as parameters.
                       Allowed: a lambda handed (not called) to co_spawn,
                       which keeps the function object until the coroutine
                       ends; in tests, a lambda called on the spot as an
                       argument of RunOn/Await (they return only once the
                       coroutine has finished), or a local closure that is
                       only ever called that way or awaited on the spot.
  await-temporary      An object made inside a co_await operand other than
                       the awaited object: a call whose result is passed on
                       (`co_await Bind(ctx, Handshake())`), an object whose
                       member is called (`co_await Make().Run()`), a braced
                       list or a string literal that builds an owning
                       parameter, a closure with copied captures. Name it
                       first (`auto op = Handshake(); co_await Bind(ctx,
                       std::move(op));`). A closure with copied captures
                       anywhere in the full expression that holds the
                       co_await counts too (`Keep(co_await Get(), [p] {})`,
                       a std::make_shared argument beside an awaited one):
                       GCC 12 destroys such a closure twice. Copies of named objects into
                       by-value parameters (`co_await Dial(ctx, host)`) are
                       the convention and allowed. Whether a result owns
                       anything is read from the declarations in the tree
                       (return types, aliases) and from lists below; a result
                       that cannot be judged (same-named functions that
                       disagree, unknown classes) is not reported, except
                       among the operands of `co_await (a || b)`, which are
                       awaitables.
  spawn-awaited        `co_spawn(ex, task, use_awaitable)` outside
                       engine/common/async/hop.h and tests: when the caller
                       is cancelled while the task finishes on another
                       thread, Asio's bridge emits into storage already
                       freed. Hop with `async::On(ex, task)`.

A justified exception is marked on the line of the finding or the line above
it with `// coroutine-ok: <reason>`. Findings listed in the allow-list file
(scripts/coroutine-allow.txt) are reported as known and do not fail the run.

Simple parsing does not see operators that build objects (`co_await
W(B(a + b))` on strings), implicit conversions other than string literals,
or code inside macros; the sanitizer runs remain the last judge.

Usage: check-coroutines.py [--root DIR] [--allow FILE] [--list] [paths...]
Without paths, every top-level folder of the tree is checked.
Exit status 0 when every finding is marked or allowed, 1 otherwise.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import allowlist  # noqa: E402

# Top-level folders that hold no C++ of ours; every other one is checked, so
# a new folder of coroutines (a program, a benchmark) is covered from its
# first commit.
SKIP_ROOTS = {"build", "cmake", "docs", "scripts", "node_modules"}
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
MARKER = re.compile(r"//\s*coroutine-ok:\s*\S")

# Calls whose result is a reference, a pointer, a view or another trivially
# destructible value. Matched on the last name of the callee.
TRIVIAL_CALLS = {
    # references and casts
    "move", "forward", "ref", "cref", "as_const", "addressof",
    "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "bit_cast",
    "get", "value", "front", "back", "operator*", "operator->",
    # sizes, numbers, comparisons, atomics
    "size", "ssize", "length", "empty", "count", "data", "min", "max", "clamp",
    "sizeof", "alignof", "load",
    # views and iterators over memory someone else owns
    "first", "last", "subspan", "as_bytes", "as_writable_bytes", "begin", "end", "cbegin",
    "cend", "rbegin", "rend",
    # Asio completion tokens and buffers (empty or pointer-sized values)
    "buffer", "as_tuple", "redirect_error", "bind_cancellation_slot",
    "use_awaitable_t", "dynamic_buffer",
    # clocks and durations
    "now", "duration_cast", "time_point_cast", "nanoseconds", "microseconds",
    "milliseconds", "seconds", "minutes", "hours",
}

# The test support's runners, which return only after the coroutine handed
# to them has finished (or abort the process).
BLOCKING_RUNNERS = {"RunOn", "Await"}
KEYWORDS_BEFORE_PAREN = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof",
                         "decltype", "noexcept", "alignas", "static_assert", "co_return",
                         "co_await", "co_yield", "requires", "throw", "delete", "new"}
CONTROL = {"if", "for", "while", "switch", "catch"}
FUNC_TRAILERS = {"const", "noexcept", "override", "final", "mutable", "constexpr", "volatile",
                 "&", "&&", "consteval"}
CO_KEYWORDS = {"co_await", "co_return", "co_yield"}

PUNCT = ["->*", "<=>", "<<=", ">>=", "...", "::", "->", "&&", "||", "==", "!=", "<=", ">=",
         "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", ".*"]
# ">>" is left as two tokens: it closes template argument lists far more
# often than it shifts in the code this reads.

TOKEN_RE = re.compile(
    r"""(?P<ws>\s+)
      | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\()
      | (?P<str>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
      | (?P<chr>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)+')
      | (?P<num>\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*)
      | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
      | (?P<punct>""" + "|".join(re.escape(p) for p in PUNCT) + r"""|[^\sA-Za-z_0-9])
    """,
    re.VERBOSE,
)


class Tok:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line

    def __repr__(self):
        return f"{self.text}@{self.line}"


def strip_comments_and_directives(src):
    """Blanks comments and preprocessor lines, keeping line numbers."""
    out = []
    i, n = 0, len(src)
    at_line_start = True
    while i < n:
        c = src[i]
        if c == "\n":
            out.append(c)
            i += 1
            at_line_start = True
            continue
        if at_line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if at_line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and src[i] != "\n":
                if src[i] == "\\" and i + 1 < n and src[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        at_line_start = False
        if src.startswith("//", i):
            while i < n and src[i] != "\n":
                i += 1
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * src.count("\n", i, j))
            i = j
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', src[i:i + 24]) if c in "uULR" else None
        if m and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            end = src.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * src.count("\n", i, end))
            i = end
            continue
        if c == '"' or (c == "'" and not (i > 0 and src[i - 1].isalnum())):
            j = i + 1
            while j < n and src[j] != c and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            out.append('""' if c == '"' else "'0'")
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def tokenize(src):
    text = strip_comments_and_directives(src)
    toks = []
    line = 1
    pos = 0
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:
            pos += 1
            continue
        s = m.group(0)
        if m.lastgroup != "ws":
            toks.append(Tok(s, line))
        line += s.count("\n")
        pos = m.end()
    return toks


class Unit:
    """One source file: tokens, bracket matches and the kind of every brace."""

    def __init__(self, path, src):
        self.path = path
        self.lines = src.split("\n")
        self.t = tokenize(src)
        self.match = {}
        self.parent = [-1] * len(self.t)  # innermost open bracket around a token
        stack = []
        pairs = {")": "(", "]": "[", "}": "{"}
        for i, tok in enumerate(self.t):
            self.parent[i] = stack[-1] if stack else -1
            if tok.text in "([{":
                stack.append(i)
            elif tok.text in pairs:
                # Tolerate unbalanced input (a macro may hide a bracket).
                while stack and self.t[stack[-1]].text != pairs[tok.text]:
                    stack.pop()
                if stack:
                    j = stack.pop()
                    self.match[i] = j
                    self.match[j] = i
                    self.parent[i] = self.parent[j]
        self.kinds = {}
        for i, tok in enumerate(self.t):
            if tok.text == "{":
                self.kinds[i] = self.classify_brace(i)

    def text(self, i):
        return self.t[i].text if 0 <= i < len(self.t) else ""

    def classify_brace(self, i):
        """('function', name_index, lparen, intro) / ('lambda', ...) / ('block',)."""
        j = i - 1
        # Walk back over a trailing return type, specifiers and noexcept(...).
        while j >= 0:
            s = self.text(j)
            if s == ")":
                lp = self.match.get(j)
                if lp is None:
                    return ("block",)
                before = self.text(lp - 1)
                if before == "noexcept" or before == "decltype":
                    j = lp - 2
                    continue
                if before == "constexpr" and self.text(lp - 2) == "if":
                    return ("block",)
                if before in CONTROL:
                    return ("block",)
                if before == "]":
                    return ("lambda", lp - 1, lp, self.match.get(lp - 1))
                if before == ">":
                    # []<typename T>(...) or a templated name Foo<T>(...)
                    k = self.skip_angles_back(lp - 1)
                    if k is not None and self.text(k - 1) == "]":
                        return ("lambda", k - 1, lp, self.match.get(k - 1))
                    return ("function", k - 1 if k is not None else lp - 1, lp, None)
                if re.match(r"[A-Za-z_~]", before) or before == "operator" or before in ("(", "]"):
                    if before in KEYWORDS_BEFORE_PAREN:
                        return ("block",)
                    return ("function", lp - 1, lp, None)
                # operator()(...), operator==(...)
                if self.text(lp - 2) == "operator" or self.text(lp - 3) == "operator":
                    return ("function", lp - 1, lp, None)
                return ("block",)
            if s == "]":
                return ("lambda", j, None, self.match.get(j))
            if s in FUNC_TRAILERS or s in ("->", "::", "<", ">", ",", "*") or re.match(r"[A-Za-z_]", s):
                # Parts of a trailing return type or of specifiers; but an
                # identifier directly before "{" that is not preceded by "->"
                # chains is a class, namespace or braced initialiser.
                if re.match(r"[A-Za-z_]", s) and s not in FUNC_TRAILERS and not self.in_trailing_return(j, i):
                    return ("block",)
                j -= 1
                continue
            return ("block",)
        return ("block",)

    def in_trailing_return(self, j, brace):
        """True when token j is part of '-> type' right before the brace."""
        k = j
        depth = 0
        while k >= 0 and k > brace - 64:
            s = self.text(k)
            if s == ">":
                depth += 1
            elif s == "<":
                depth -= 1
            elif s == "->" and depth <= 0:
                return True
            elif s in ("{", "}", ";", "=", "(", ")") and depth <= 0:
                return s == ")" and False
            k -= 1
        return False

    def skip_angles_back(self, j):
        """j is a '>'; returns the index of its matching '<'."""
        return matching_angle(self, j, (";", "{", "}"))

    def enclosing_body(self, i):
        """The innermost function or lambda body brace around token i."""
        k = self.parent[i]
        while k >= 0:
            if self.text(k) == "{" and self.kinds[k][0] in ("function", "lambda"):
                return k
            k = self.parent[k]
        return None


SCALARS = {"bool", "char", "int", "unsigned", "signed", "long", "short", "float", "double", "void",
            "size_t", "ssize_t", "ptrdiff_t", "uintptr_t", "intptr_t", "byte", "uint8_t", "uint16_t",
            "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t", "char8_t", "char16_t",
            "char32_t", "wchar_t", "nullptr_t"}
# Types of this code base and its libraries that are trivially destructible
# (views, addresses, durations, error codes, Asio buffers and tokens).
TRIVIAL_TYPES = SCALARS | {
    "span", "string_view", "basic_string_view", "Addr", "AddrPort", "error_code", "errc",
    "duration", "time_point", "nanoseconds", "microseconds", "milliseconds", "seconds", "minutes",
    "hours", "mutable_buffer", "const_buffer", "use_awaitable_t", "as_tuple_t", "cancellation_type",
    "cancellation_slot", "monostate", "endpoint",
}
# Types known to own resources. A class of the tree that is in neither list
# is judged unknown, and unknown values are not reported.
NONTRIVIAL_TYPES = {
    "string", "basic_string", "vector", "deque", "list", "map", "multimap", "unordered_map", "set",
    "unordered_set", "shared_ptr", "unique_ptr", "weak_ptr", "function", "move_only_function",
    "expected", "exception_ptr", "any", "future", "promise", "thread", "jthread",
    "awaitable", "Task", "Result", "Error", "Context", "basic_waitable_timer", "steady_timer",
    "system_timer", "any_io_executor", "strand", "Latch",
}
# Library calls (not declared in the tree) that return such objects.
NONTRIVIAL_CALLS = {"format", "to_string", "make_shared", "make_unique", "allocate_shared",
                    "shared_from_this", "weak_from_this", "vformat"}
# Aggregates that are trivially destructible when their arguments are.
TRIVIAL_WRAPPERS = {"optional", "array", "pair", "tuple"}
DECL_SPECIFIERS = {"const", "volatile", "typename", "struct", "class", "enum", "static", "inline",
                   "virtual", "constexpr", "consteval", "explicit", "friend", "extern", "mutable",
                   "thread_local", "register"}
NOT_A_TYPE = KEYWORDS_BEFORE_PAREN | {"else", "case", "default", "goto", "break", "continue", "do",
                                      "using", "namespace", "typedef", "operator", "public", "private",
                                      "protected", "co_await", "template"}
AFTER_DECL = {";", "{", "const", "noexcept", "override", "final", "=", "->", "&", "&&", "requires",
              "volatile", ":"}


def skip_group(toks, k, opening, closing):
    """toks[k] opens a group; the index after the token that closes it."""
    depth = 0
    while k < len(toks):
        depth += toks[k] == opening
        depth -= toks[k] == closing
        k += 1
        if depth == 0:
            break
    return k


def strip_specifiers(toks):
    out = []
    k = 0
    while k < len(toks):
        s = toks[k]
        if s == "template" and k + 1 < len(toks) and toks[k + 1] == "<":
            k = skip_group(toks, k + 1, "<", ">")
            continue
        if s == "[" and k + 1 < len(toks) and toks[k + 1] == "[":
            while k < len(toks) and not (toks[k] == "]" and k > 0 and toks[k - 1] == "]"):
                k += 1
            k += 1
            continue
        if s not in DECL_SPECIFIERS:
            out.append(s)
        k += 1
    return out


def split_args(toks):
    """Splits the tokens inside <...> or (...) at top-level commas."""
    parts, cur, depth = [], [], 0
    for s in toks:
        if s in ("<", "(", "[", "{"):
            depth += 1
        elif s in (">", ")", "]", "}"):
            depth -= 1
        if s == "," and depth == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(s)
    if cur:
        parts.append(cur)
    return parts


class Index:
    """Return and parameter types of the functions declared in the tree, and
    type aliases, by name (overloads and same-named methods are all kept)."""

    def __init__(self):
        self.funcs = {}    # name -> [(path, ret tokens, [param tokens])]
        self.aliases = {}  # name -> [(path, target tokens)]
        self.enums = set()
        self.decl_sites = set()  # (path, index of the name token)
        self.in_headers = set()  # names declared in a header
        self.awaited = {}  # (path, name token) -> argument ranges of a call awaited on the spot
        self.units = []

    def add_unit(self, u):
        self.units.append(u)
        t = u.t
        for i in range(1, len(t)):
            if t[i].text == "(" and i in u.match:
                self.add_decl(u, i)
            elif t[i].text == "enum" and i + 1 < len(t):
                k = i + 1 if t[i + 1].text not in ("class", "struct") else i + 2
                if k < len(t) and re.match(r"[A-Za-z_]", t[k].text):
                    self.enums.add(t[k].text)
            elif t[i].text == "=" and t[i - 2].text == "using" and re.match(r"[A-Za-z_]", t[i - 1].text):
                end = i + 1
                while end < len(t) and t[end].text != ";":
                    end += 1
                self.aliases.setdefault(t[i - 1].text, []).append((u.path, [x.text for x in t[i + 1:end]]))

    def add_decl(self, u, lp):
        t = u.t
        name = t[lp - 1].text
        if not re.match(r"[A-Za-z_]", name) or name in NOT_A_TYPE or name in DECL_SPECIFIERS:
            return
        rp = u.match[lp]
        if rp + 1 < len(t) and t[rp + 1].text not in AFTER_DECL:
            return
        # The return type: back from the name (over Class:: qualifiers) to a
        # statement boundary.
        k = lp - 2
        while k >= 1 and t[k].text == "::":
            k -= 2
        ret = []
        depth = 0
        while k >= 0:
            s = t[k].text
            if s == ">":
                depth += 1
            elif s == "<":
                depth -= 1
            elif depth == 0 and s in (";", "{", "}", ":", "template"):
                break
            elif depth == 0 and (s in ("(", ")", "=", ",", "return", ".", "->", "?", "!", "+", "-", "|", "||",
                                      "&&", "<<", "co_await", "co_return", "[", "]") or s in NOT_A_TYPE):
                if s == "]" and k >= 1 and t[k - 1].text == "]":  # [[nodiscard]]
                    while k >= 0 and t[k].text != "[":
                        k -= 1
                    k -= 1
                    continue
                return
            ret.append(s)
            k -= 1
        ret.reverse()
        ret = strip_specifiers(ret)
        if not ret or ret == ["~"]:
            return
        params = []
        required = 0
        variadic = False
        for part in split_args([x.text for x in t[lp + 1:rp]]):
            if "..." in part:
                variadic = True
            if "=" in part:
                part = part[:part.index("=")]
            else:
                required += 1
            if len(part) > 1 and re.match(r"[A-Za-z_]", part[-1]) and part[-2] not in ("::", "const"):
                part = part[:-1]  # the parameter's name
            params.append(part)
        if params == [["void"]]:
            params, required = [], 0
        self.decl_sites.add((u.path, lp - 1))
        if u.path.endswith((".h", ".hpp", ".inc")):
            self.in_headers.add(name)
        self.funcs.setdefault(name, []).append(
            (u.path, ret, params, required, 1 << 30 if variadic else len(params)))

    def candidates(self, table, name, path, nargs=None):
        found = table.get(name, [])
        if nargs is not None:
            found = [f for f in found if f[3] <= nargs <= f[4]]
        own = [f for f in found if f[0] == path]
        return own or found

    def type_trivial(self, toks, path, seen=(), referenced=False):
        """True, False, or None when it cannot tell. With referenced, a
        reference type is judged by the type it refers to (what a braced
        list bound to it builds). The index is complete before the first
        question, so each answer is kept: the same parameter types are asked
        about millions of times over the tree."""
        key = (tuple(toks), path, seen, referenced)
        cache = self.__dict__.setdefault("_trivial", {})
        if key not in cache:
            cache[key] = self._type_trivial(toks, path, seen, referenced)
        return cache[key]

    def _type_trivial(self, toks, path, seen, referenced):
        toks = strip_specifiers(toks)
        if referenced:
            while toks and toks[-1] in ("&", "&&"):
                toks = toks[:-1]
        if not toks:
            return None
        depth = 0
        base = None
        args = None
        for k, s in enumerate(toks):
            if s == "<":
                if depth == 0:
                    args_start = k + 1
                depth += 1
            elif s == ">":
                depth -= 1
                if depth == 0:
                    args = toks[args_start:k]
            elif depth == 0:
                if s in ("&", "&&", "*"):
                    return True
                if re.match(r"[A-Za-z_]", s):
                    base, args = s, None
        if base is None or base in ("auto", "decltype"):
            return None
        if base in TRIVIAL_TYPES or base in self.enums:
            return True
        if base in TRIVIAL_WRAPPERS and args is not None:
            verdicts = [self.type_trivial(a, path, seen) for a in split_args(args)
                        if not re.match(r"[0-9]", a[0] if a else "0")]
            if False in verdicts:
                return False
            return None if None in verdicts else True
        if base in self.aliases and base not in seen:
            verdicts = {self.type_trivial(a[1], path, seen + (base,))
                        for a in self.candidates(self.aliases, base, path)}
            return verdicts.pop() if len(verdicts) == 1 else None
        return False if base in NONTRIVIAL_TYPES else None

    def result_trivial(self, name, path, nargs=None):
        if name in TRIVIAL_CALLS:
            return True
        decls = self.candidates(self.funcs, name, path, nargs)
        if not decls:
            # Not a function we know: a type being constructed, or a library call.
            if name in NONTRIVIAL_CALLS:
                return False
            return self.type_trivial([name], path)
        # Same-named functions of several classes: report only when none of
        # them returns a trivial value.
        verdicts = {self.type_trivial(d[1], path) for d in decls}
        if True in verdicts:
            return True if verdicts == {True} else None
        return False if False in verdicts else None

    def awaited_only(self, name, positions):
        """True when name is file-local (declared in no header) and every use
        of it in the tree is its declaration or a call awaited on the spot
        whose arguments at positions are named objects: the awaiting caller
        and those objects outlive the coroutine's frame."""
        if name in self.in_headers:
            return False
        for u in self.units:
            for i, tok in enumerate(u.t):
                if tok.text != name or (u.path, i) in self.decl_sites:
                    continue
                args = self.awaited.get((u.path, i))
                if args is None:
                    return False
                for pos in positions:
                    if pos < len(args) and not names_an_object(u, *args[pos]):
                        return False
        return True

    def param_types(self, name, pos, path, nargs):
        return [d[2][pos] for d in self.candidates(self.funcs, name, path, nargs) if len(d[2]) > pos]


def names_an_object(u, lo, hi):
    """x, *x, x.y, p->y, a[i], std::move(x), *this: an object that has a name."""
    toks = [u.text(k) for k in range(lo, hi)]
    if len(toks) >= 4 and toks[:3] == ["std", "::", "move"] and toks[3] == "(" and toks[-1] == ")":
        toks = toks[4:-1]
    while toks and toks[0] == "*":
        toks = toks[1:]
    if not toks or not (toks[0] == "this" or re.match(r"[A-Za-z_]", toks[0])):
        return False
    k = 1
    while k < len(toks):
        if toks[k] in ("::", ".", "->") and k + 1 < len(toks) and re.match(r"[A-Za-z_]", toks[k + 1]):
            k += 2
        elif toks[k] == "[":
            k = skip_group(toks, k, "[", "]")
        else:
            return False
    return True


class Finding:
    def __init__(self, unit, line, kind, key, message):
        self.path = unit.path
        self.line = line
        self.kind = kind
        self.key = key
        self.message = message
        raw = unit.lines
        here = raw[line - 1] if 0 < line <= len(raw) else ""
        above = raw[line - 2] if 1 < line <= len(raw) + 1 else ""
        self.marked = bool(MARKER.search(here)) or (above.strip().startswith("//") and bool(MARKER.search(above)))

    def allow_key(self):
        return f"{self.path}: {self.kind}: {self.key}"

    def __str__(self):
        return f"{self.path}:{self.line}: {self.kind}: {self.message}"


def top_level(u, lo, hi):
    """Indices of tokens lo..hi-1 outside brackets and template lists."""
    angle = 0
    for k in outside_brackets(u, lo, hi):
        s = u.text(k)
        if s == "<":
            angle += 1
        elif s == ">" and angle > 0:
            angle -= 1
        elif angle == 0:
            yield k


def matching_angle(u, k, stops):
    """k is a '<' (searched forward) or a '>' (searched backward); the index
    of its partner, or None when a stop token comes first. Bracket groups
    are stepped over."""
    opening = u.text(k)
    step = 1 if opening == "<" else -1
    depth = 0
    j = k
    while 0 <= j < len(u.t):
        s = u.text(j)
        if s == opening:
            depth += 1
        elif s in "<>":
            depth -= 1
            if depth == 0:
                return j
        elif s in stops:
            return None
        elif j in u.match and (s in "([{" if step > 0 else s in ")]}"):
            j = u.match[j]
        j += step
    return None


def outside_brackets(u, lo, hi):
    """Indices of tokens lo..hi-1, stepping over (...), [...] and {...}."""
    k = lo
    while k < hi:
        if u.text(k) in "([{" and k in u.match:
            k = u.match[k] + 1
            continue
        yield k
        k += 1


def split_top_level(u, lo, hi):
    """Splits tokens lo..hi-1 at commas outside brackets and template lists."""
    parts = []
    start = lo
    for k in top_level(u, lo, hi):
        if u.text(k) == ",":
            parts.append((start, k))
            start = k + 1
    if start < hi:
        parts.append((start, hi))
    return parts


def check_parameters(u, body, info, index, out):
    lparen = info[2]
    if lparen is None:
        return
    rparen = u.match.get(lparen)
    if rparen is None:
        return
    refs = []
    for pos, (lo, hi) in enumerate(split_top_level(u, lparen + 1, rparen)):
        end = next((k for k in top_level(u, lo, hi) if u.text(k) == "="), hi)  # before a default
        if any(u.text(k) in ("&", "&&") for k in top_level(u, lo, end)):
            refs.append((pos, lo, end))
    if not refs:
        return
    name = u.text(info[1]) if info[0] == "function" else "lambda"
    if info[0] == "function" and index.awaited_only(name, [r[0] for r in refs]):
        return
    for pos, lo, k in refs:
        decl = " ".join(u.text(x) for x in range(lo, k))
        out.append(Finding(u, u.t[lo].line, "reference-parameter", f"{name}({decl})",
                           f"coroutine {name} takes `{decl}` by reference; take it by value"))


def lambda_is_spawned(u, intro, body):
    """A lambda handed (not called) straight to co_spawn."""
    end = u.match.get(body)
    if end is None or u.text(end + 1) not in (",", ")"):
        return False
    p = u.parent[intro]
    return p >= 0 and u.text(p) == "(" and u.text(p - 1) == "co_spawn"


def runner_argument(u, lo, hi):
    """Tokens lo..hi-1 are one whole argument of a call to a blocking runner."""
    p = u.parent[lo]
    return (p >= 0 and u.text(p) == "(" and u.text(p - 1) in BLOCKING_RUNNERS and
            u.text(lo - 1) in ("(", ",") and u.text(hi) in (",", ")"))


def lambda_runs_to_end(u, intro, body):
    """A capturing lambda coroutine whose closure outlives every run of it: in
    test code, called on the spot as an argument of a blocking runner, or a
    local closure only ever called that way or awaited on the spot."""
    if not is_test_path(u.path):
        return False
    end = u.match.get(body)
    if end is None:
        return False
    if u.text(end + 1) == "(" and end + 1 in u.match:
        return runner_argument(u, intro, u.match[end + 1] + 1)
    if not (u.text(intro - 1) == "=" and re.match(r"[A-Za-z_]", u.text(intro - 2)) and
            u.text(intro - 3) == "auto"):
        return False
    name = u.text(intro - 2)
    block = u.parent[intro]
    stop = u.match.get(block, len(u.t)) if block >= 0 else len(u.t)
    for k in range(end + 1, stop):
        if u.text(k) != name:
            continue
        if u.text(k + 1) != "(" or k + 1 not in u.match:
            return False
        if u.text(k - 1) == "co_await":
            continue
        if not runner_argument(u, k, u.match[k + 1] + 1):
            return False
    return True


def is_test_path(path):
    return path.startswith("tests/") or "/tests/" in path


def check_captures(u, body, info, out):
    intro = info[3]
    close = info[1]
    if intro is None or close - intro <= 1:
        return
    if lambda_is_spawned(u, intro, body) or lambda_runs_to_end(u, intro, body):
        return
    caps = " ".join(u.text(x) for x in range(intro + 1, close))
    out.append(Finding(u, u.t[intro].line, "capturing-lambda", f"[{caps}]",
                       f"lambda coroutine captures [{caps}]; pass them as parameters (by value)"))


def has_copied_capture(u, intro, close):
    for lo, hi in split_top_level(u, intro + 1, close):
        first = u.text(lo)
        if first == "&" or (first == "this" and hi - lo == 1):
            continue
        return True
    return False


class OperandChecker:
    """Finds objects made inside one co_await operand."""

    def __init__(self, u, index, out):
        self.u = u
        self.index = index
        self.out = out
        self.force = False
        self.last_call = None

    def report(self, at, what, why="makes a temporary"):
        u = self.u
        self.out.append(Finding(u, u.t[at].line, "await-temporary", what,
                                f"`{what}` {why} inside a co_await expression; name it first"))

    def makes_object(self, callee, nargs=None):
        """True when calling callee yields an object that owns something."""
        verdict = self.index.result_trivial(callee, self.u.path, nargs)
        return verdict is False or (self.force and verdict is None)

    def count_args(self, lo, hi):
        return len(split_top_level(self.u, lo, hi))

    # A name: a::b<c>::d, ::x, ~x, operator..., this
    def parse_name(self, k):
        u = self.u
        last = None
        if u.text(k) == "::":
            k += 1
        while True:
            s = u.text(k)
            if s == "operator":
                last = k
                k += 1
                if u.text(k) == "(" and u.text(k + 1) == ")":
                    k += 2
                else:
                    k += 1
            elif re.match(r"[A-Za-z_~]", s):
                last = k
                k += 1
            else:
                return None, k
            if u.text(k) == "<":
                end = self.template_args_end(k)
                if end is not None:
                    k = end + 1
            if u.text(k) == "::":
                k += 1
                continue
            return last, k

    def template_args_end(self, k):
        """k is '<'; the matching '>' if this looks like template arguments."""
        u = self.u
        j = matching_angle(u, k, (";", "{", "}", "&&", "||", "?", "=", ")", "]"))
        if j is not None and u.text(j + 1) in ("(", "{", "::", ")", ",", ">", ";", "&", "*", ""):
            return j
        return None

    def lambda_end(self, k):
        """k is '[' opening a lambda; the index after its body."""
        u = self.u
        close = u.match.get(k)
        if close is None:
            return None
        j = close + 1
        while j < len(u.t) and u.text(j) != "{":
            if u.text(j) == "(" and j in u.match:
                j = u.match[j] + 1
                continue
            if u.text(j) in (";", "}", ")"):
                return None
            j += 1
        if j >= len(u.t) or j not in u.match:
            return None
        return u.match[j] + 1

    def postfix(self, k, top):
        """Parses the postfix expression at k and returns the index after it.
        With top, its value is the awaited object itself (not reported)."""
        u = self.u
        s = u.text(k)
        callee = None  # the name just read, if a call may follow
        callee_at = None
        made = False  # the current value is an object made here
        desc = ""
        if s == "(" and k in u.match:
            end = u.match[k]
            if top and not self.single_postfix(k + 1, end):
                # co_await (a || b): Asio's awaitable operators; every call
                # among the operands is an awaitable made here.
                saved, self.force = self.force, True
                self.expression(k + 1, end, False)
                self.force = saved
            else:
                self.expression(k + 1, end, top)
            k = end + 1
        elif s == "[" and k in u.match and self.looks_like_lambda(k):
            nxt = self.lambda_end(k)
            if nxt is None:
                return k + 1
            close = u.match[k]
            if u.text(nxt) == "(":
                end = u.match.get(nxt, nxt)
                self.arguments(nxt + 1, end, None)
                made, desc = True, "[...](...){...}(...)"
                k = end + 1
            else:
                if has_copied_capture(u, k, close) and not top:
                    self.report(k, "[" + " ".join(u.text(x) for x in range(k + 1, close)) + "]{...}",
                                "copies its captures into a closure")
                k = nxt
        elif s in ("this", "true", "false", "nullptr") or re.match(r"[0-9.'\"]", s[:1]):
            k += 1
        else:
            name, after = self.parse_name(k)
            if name is None:
                return k + 1
            callee, callee_at = u.text(name), name
            desc = " ".join(u.text(x) for x in range(k, after))
            k = after
        while True:
            s = u.text(k)
            if made and s in (".", "->", "["):
                self.report(k - 1, desc)  # a member of a temporary object
                made = False
            if s == "(" and k in u.match and callee is not None:
                end = u.match[k]
                self.arguments(k + 1, end, callee)
                self.last_call = (callee_at, k + 1, end)
                made = self.makes_object(callee, self.count_args(k + 1, end))
                desc = desc + "(...)"
                callee = None
                k = end + 1
                continue
            if s == "{" and k in u.match and callee is not None:
                end = u.match[k]
                self.arguments(k + 1, end, None)
                made = self.makes_object(callee)
                desc = desc + "{...}"
                callee = None
                k = end + 1
                continue
            if s in (".", "->") and re.match(r"[A-Za-z_~]", u.text(k + 1)):
                name, after = self.parse_name(k + 1)
                callee = u.text(name) if name is not None else None
                callee_at = name
                desc = desc + s + " ".join(u.text(x) for x in range(k + 1, after))
                k = after
                continue
            if s == "[" and k in u.match:
                end = u.match[k]
                self.expression(k + 1, end, False)
                k = end + 1
                callee = None
                continue
            if s in ("++", "--"):
                k += 1
                continue
            break
        if made and not top:
            self.report(k - 1, desc)
        return k

    def looks_like_lambda(self, k):
        p = self.u.text(k - 1)
        return p not in (")", "]") and not re.match(r"[A-Za-z_0-9]", p)

    def single_postfix(self, lo, hi):
        """True when lo..hi-1 is one postfix expression (no binary operator)."""
        k = self.skip_unary(lo, hi)
        saved = self.out
        self.out = []
        try:
            return self.postfix(k, True) >= hi
        finally:
            self.out = saved

    def skip_unary(self, k, hi):
        u = self.u
        while k < hi and u.text(k) in ("*", "&", "!", "-", "+", "~", "co_await"):
            k += 1
        return k

    def arguments(self, lo, hi, callee):
        u = self.u
        args = split_top_level(u, lo, hi)
        for pos, (a, b) in enumerate(args):
            params = self.index.param_types(callee, pos, u.path, len(args)) if callee else []
            verdicts = {self.index.type_trivial(p, u.path, referenced=True) for p in params}
            if u.text(a) == "{" and u.match.get(a) == b - 1:
                # A braced list builds an object of the parameter's type.
                if False in verdicts and True not in verdicts:
                    inner = " ".join(u.text(x) for x in range(a + 1, min(b - 1, a + 9)))
                    self.report(a, "{" + inner + "}")
                self.arguments(a + 1, b - 1, None)
                continue
            if b - a == 1 and u.text(a) == '""' and params and all(
                    self.index.type_trivial(p, u.path, referenced=True) is False for p in params):
                self.report(a, "string literal", "becomes a std::string temporary")
                continue
            self.expression(a, b, False)

    def expression(self, lo, hi, top):
        """Any expression; each operand is a postfix expression."""
        u = self.u
        k = lo
        while k < hi:
            k = self.skip_unary(k, hi)
            if k >= hi:
                break
            if u.text(k) == "{" and k in u.match:
                self.report(k, "{...}")
                self.arguments(k + 1, u.match[k], None)
                k = u.match[k] + 1
                continue
            k = max(self.postfix(k, top), k + 1)
            # Over the binary operator (or the ternary's punctuation).
            while k < hi and not (re.match(r"[A-Za-z_0-9(\[{\"'.~!]", u.text(k)[:1]) or u.text(k) == "::"):
                k += 1
            top = False

    def operand(self, k):
        """k follows a co_await. Returns the awaited call (name token and
        argument ranges) when the operand is one call."""
        self.last_call = None
        end = self.postfix(self.skip_unary(k, len(self.u.t)), True)
        if self.last_call and self.last_call[2] == end - 1:
            at, lo, hi = self.last_call
            return at, split_top_level(self.u, lo, hi)
        return None


def statement_block(u, b):
    """The brace at b opens a compound statement (not a braced list, not a
    lambda body)."""
    if u.kinds.get(b, ("block",))[0] != "block":
        return False
    return b == 0 or u.text(b - 1) in (")", ";", "{", "}", "else", "do", "try", ":")


def full_expression(u, i):
    """The tokens [lo, hi) of the statement around token i, inside its
    innermost block or function body: what one full expression with its
    temporaries spans (a condition's parentheses included)."""
    k = i
    p = u.parent[k]
    while p >= 0 and not (u.text(p) == "{" and (statement_block(u, p) or u.kinds[p][0] in ("function", "lambda"))):
        k = p
        p = u.parent[p]
    lo = k
    while lo - 1 > p:
        s = u.text(lo - 1)
        if s == ";" or (s == "{" and lo - 1 not in u.match):
            break
        if s in (")", "]", "}") and lo - 1 in u.match:
            if s == "}" and statement_block(u, u.match[lo - 1]):
                break
            lo = u.match[lo - 1]
            continue
        if s in ("{", "}"):
            break
        lo -= 1
    stop = u.match.get(p, len(u.t)) if p >= 0 else len(u.t)
    hi = k
    while hi < stop:
        s = u.text(hi)
        if s == ";" or (s == "{" and statement_block(u, hi)) or s == "}":
            break
        hi = u.match[hi] + 1 if s in ("(", "[", "{") and hi in u.match else hi + 1
    return lo, hi


def check_closures_beside(u, index, i, found):
    """GCC 12 destroys a closure with copied captures twice when it is made in
    a full expression that holds a co_await, wherever it stands in it
    (`Keep(co_await Get(), [p] {...})`): such closures are named first."""
    lo, hi = full_expression(u, i)
    checker = OperandChecker(u, index, [])
    operand_end = checker.postfix(checker.skip_unary(i + 1, len(u.t)), True)
    k = lo
    while k < hi:
        if u.text(k) == "[" and k in u.match and checker.looks_like_lambda(k):
            end = checker.lambda_end(k)
            if end is not None:
                close = u.match[k]
                if not (i <= k < operand_end) and has_copied_capture(u, k, close):
                    caps = " ".join(u.text(x) for x in range(k + 1, close))
                    found.append(Finding(u, u.t[k].line, "await-temporary", f"[{caps}]{{...}}",
                                         f"closure `[{caps}]` is made in a full expression holding co_await "
                                         "(GCC 12 destroys it twice); name it first"))
                k = end
                continue
        k += 1


def scan_awaits(u, index):
    """Checks the co_await operands of a unit, and the closures made beside
    them, and records its awaited calls."""
    found = []
    for i, tok in enumerate(u.t):
        if tok.text == "co_await":
            call = OperandChecker(u, index, found).operand(i + 1)
            if call:
                index.awaited[(u.path, call[0])] = call[1]
            check_closures_beside(u, index, i, found)
    return found


HOP_HEADER = "engine/common/async/hop.h"


def check_spawn_hops(u, out):
    if u.path == HOP_HEADER or is_test_path(u.path):
        return
    texts = [t.text for t in u.t]
    for i, s in enumerate(texts):
        if s != "co_spawn" or i + 1 >= len(texts) or texts[i + 1] != "(":
            continue
        end = skip_group(texts, i + 1, "(", ")")
        args = split_args(texts[i + 2:end - 1])
        if len(args) == 3 and args[2] and args[2][-1] == "use_awaitable":
            out.append(Finding(u, u.t[i].line, "spawn-awaited", "co_spawn",
                               "co_spawn(..., use_awaitable) awaited across executors; use async::On(ex, task)"))


def check_unit(u, index, found):
    """found: the unit's operand findings from scan_awaits."""
    found = list(found)
    check_spawn_hops(u, found)
    bodies = {}
    for i, tok in enumerate(u.t):
        if tok.text in CO_KEYWORDS:
            b = u.enclosing_body(i)
            if b is not None:
                bodies.setdefault(b, True)
    for b in sorted(bodies):
        info = u.kinds[b]
        check_parameters(u, b, info, index, found)
        if info[0] == "lambda":
            check_captures(u, b, info, found)
    # one finding per line and kind is enough
    seen = set()
    unique = []
    for f in sorted(found, key=lambda f: (f.line, f.kind, f.key)):
        if (f.line, f.kind, f.key) in seen:
            continue
        seen.add((f.line, f.kind, f.key))
        unique.append(f)
    return unique


def check_tree(sources, wanted=None):
    """sources: {path: text}. Findings of the files in wanted (default all)."""
    index = Index()
    units = [Unit(path, src) for path, src in sorted(sources.items())]
    for u in units:
        index.add_unit(u)
    coroutine_units = [u for u in units if any(t.text in CO_KEYWORDS for t in u.t)]
    operand_findings = {u.path: scan_awaits(u, index) for u in coroutine_units}
    out = []
    for u in coroutine_units:
        if wanted is None or u.path in wanted:
            out.extend(check_unit(u, index, operand_findings[u.path]))
    return out


def files_under(root, paths):
    for p in paths:
        full = os.path.join(root, p)
        if os.path.isfile(full):
            yield p
            continue
        for d, dirs, names in os.walk(full):
            dirs[:] = sorted(x for x in dirs if x not in ("node_modules", "build"))
            for n in sorted(names):
                if n.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(d, n), root)


def scan_roots(root):
    return sorted(d for d in os.listdir(root)
                  if os.path.isdir(os.path.join(root, d)) and not d.startswith(".") and d not in SKIP_ROOTS)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.dirname(here))
    ap.add_argument("--allow", default=os.path.join(here, "coroutine-allow.txt"))
    ap.add_argument("--list", action="store_true", help="print every unmarked finding as an allow-list line")
    ap.add_argument("paths", nargs="*")
    args = ap.parse_args(argv)
    roots = scan_roots(args.root)

    # Every file of the tree feeds the index of declarations and calls; the
    # files named on the command line are checked.
    wanted = set(files_under(args.root, args.paths or roots))
    sources = {}
    for rel in sorted(set(files_under(args.root, roots)) | wanted):
        with open(os.path.join(args.root, rel), encoding="utf-8", errors="replace") as f:
            sources[rel] = f.read()
    findings = [f for f in check_tree(sources, wanted) if not f.marked]
    if args.list:
        for f in findings:
            print(f.allow_key())
        return 0

    allowed = {a for a in allowlist.read(args.allow) if a.split(":", 1)[0] in wanted}
    bad = [f for f in findings if f.allow_key() not in allowed]
    known = [f for f in findings if f.allow_key() in allowed]
    stale = sorted(allowed - {f.allow_key() for f in known})
    return allowlist.report("check-coroutines", bad, known, stale, os.path.relpath(args.allow, args.root),
                            os.path.relpath(__file__, args.root))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
