/*
 * Answers path questions from text alone, without asking the file system. SplitPath cuts a path
 * into a root and its elements, NormalPath folds these back into one spelling, and the comparisons
 * work on that spelling after the optional case folding. Links are therefore not resolved here.
 */
#include "setup-helper/paths.h"

#include <vector>

namespace zarvo::setuphelper {

namespace {

bool IsSep(char c, const PathRules& r) { return c == '/' || (r.windows && c == '\\'); }

char Sep(const PathRules& r) { return r.windows ? '\\' : '/'; }

struct Split {
  std::string root;  // in normal form, ending with the separator when it has a directory part
  bool absolute = false;
  // Views into the text given to SplitPath, which must outlive their use.
  std::vector<std::string_view> elements;
};

Split SplitPath(std::string_view p, const PathRules& r) {
  Split s;
  size_t i = 0;
  const char sep = Sep(r);
  if (r.windows) {
    if (p.size() >= 2 && IsSep(p[0], r) && IsSep(p[1], r)) {
      // \\server\share\ : the server and share names belong to the root.
      i = 2;
      s.root.append(2, sep);
      // Each name is followed by a separator even when the input ends early, so "\\srv\share" gets
      // the root "\\srv\share\".
      for (int part = 0; part < 2; ++part) {
        while (i < p.size() && IsSep(p[i], r)) ++i;
        size_t start = i;
        while (i < p.size() && !IsSep(p[i], r)) ++i;
        s.root.append(p.substr(start, i - start));
        s.root.push_back(sep);
      }
      s.absolute = true;
    } else if (p.size() >= 2 && p[1] == ':' &&
               ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
      // "C:x" keeps the root "C:" and the element "x" but is not absolute, as it depends on the
      // drive's current folder.
      s.root = p.substr(0, 2);
      i = 2;
      if (i < p.size() && IsSep(p[i], r)) {
        s.root.push_back(sep);
        s.absolute = true;
      }
    } else if (!p.empty() && IsSep(p[0], r)) {
      // Rooted on the current drive: not absolute.
      s.root.push_back(sep);
    }
  } else if (!p.empty() && p[0] == '/') {
    s.root.push_back('/');
    s.absolute = true;
  }
  while (i < p.size()) {
    while (i < p.size() && IsSep(p[i], r)) ++i;
    size_t start = i;
    while (i < p.size() && !IsSep(p[i], r)) ++i;
    if (i > start) s.elements.push_back(p.substr(start, i - start));
  }
  return s;
}

std::string Folded(std::string s, const PathRules& r) { return r.fold ? r.fold(s) : s; }

}  // namespace

std::string NormalPath(std::string_view p, const PathRules& r) {
  Split s = SplitPath(p, r);
  std::vector<std::string_view> out;
  for (std::string_view e : s.elements) {
    if (e == ".") continue;
    if (e == "..") {
      // In "a/../../b" the first ".." removes "a"; the second finds nothing to remove and no root,
      // so it stays and the result is "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        continue;
      }
      // Nothing lies above a root.
      if (!s.root.empty()) continue;
    }
    out.push_back(e);
  }
  std::string n = s.root;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) n.push_back(Sep(r));
    n.append(out[k]);
  }
  return n;
}

bool IsAbsolutePath(std::string_view p, const PathRules& r) { return SplitPath(p, r).absolute; }

bool IsRootOnly(std::string_view p, const PathRules& r) {
  // The elements point into a temporary that ends with this statement, so afterwards only their
  // number may be used, not their text.
  Split s = SplitPath(NormalPath(p, r), r);
  return !s.root.empty() && s.elements.empty();
}

bool IsSamePath(std::string_view a, std::string_view b, const PathRules& r) {
  return Folded(NormalPath(a, r), r) == Folded(NormalPath(b, r), r);
}

bool IsWithinPath(std::string_view path, std::string_view base, const PathRules& r) {
  std::string b = Folded(NormalPath(base, r), r);
  // The added separator makes the match end at a whole name: "/old" becomes "/old/", which "/old2"
  // does not start with. A root such as "C:\" already ends in one.
  if (!b.empty() && !IsSep(b.back(), r)) b.push_back(Sep(r));
  std::string p = Folded(NormalPath(path, r), r);
  return p.size() >= b.size() && p.compare(0, b.size(), b) == 0;
}

bool IsSafeRelative(std::string_view rel, const PathRules& r) {
  if (rel.empty()) return false;
  Split s = SplitPath(rel, r);
  // Any root at all (also "\x" or "C:x" on Windows) leaves the target.
  if (!s.root.empty()) return false;
  for (std::string_view e : s.elements)
    if (e == "..") return false;
  return true;
}

}  // namespace zarvo::setuphelper
