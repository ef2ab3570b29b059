#include "engine/common/regex/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"

namespace zarvo::regex {

namespace {

// Each invalid byte becomes U+FFFD, the way a rune-by-rune decoder reads it.
void Repair(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.rune == text::kRuneError && d.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
}

std::string ErrorMessage(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool JitAvailable() {
  static const bool on = [] {
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit == 1;
  }();
  return on;
}

// One per thread: match data (one pair is enough to tell a match), a match
// context carrying the bounds, and the JIT's stack. Buffers are reused, so
// steady-state matching allocates nothing.
struct ThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  std::string repaired;

  ThreadState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (!context) return;
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    if (JitAvailable()) {
      // The default 32 KiB on the machine stack runs out on long subjects
      // with repeated groups; the rest is reserved, not committed.
      jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
      if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
  }
  ~ThreadState() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
};

ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

// Copies a character class of the pattern starting at p[i] == '[' into out,
// rewritten for PCRE2; returns the index after it. .NET reads "[" inside a
// class as itself (PCRE2 would start a POSIX class such as [:alpha:]), and
// "[base-[excluded]]" as subtraction, which PCRE2 lacks: it becomes a
// one-character look-ahead in front of the base class.
size_t TranslateClass(std::string_view p, size_t i, std::string& out) {
  const size_t start = i++;
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  std::string body, excluded;
  bool first = true;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      body.append(p.substr(i, 2));
      i += 2;
    } else if (c == ']' && !first) {
      if (excluded.empty()) {
        out += negated ? "[^" : "[";
        out += body;
        out += ']';
      } else {
        out += "(?:(?!";
        out += excluded;
        out += negated ? ")[^" : ")[";
        out += body;
        out += "])";
      }
      return i + 1;
    } else if (c == '-' && !body.empty() && excluded.empty() && i + 1 < p.size() && p[i + 1] == '[') {
      i = TranslateClass(p, i + 1, excluded);
      // The subtraction must end the class; otherwise PCRE2 reports the
      // rest as it reads it.
      if (i >= p.size() || p[i] != ']') {
        out.append(p.substr(start));
        return p.size();
      }
      continue;
    } else if (c == '[') {
      body += "\\[";
      ++i;
    } else {
      body += c;
      ++i;
    }
    first = false;
  }
  // Unterminated: PCRE2 reports it.
  out.append(p.substr(start));
  return p.size();
}

}  // namespace

namespace detail {

std::string Translate(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      out.append(p.substr(i, 2));
      i += 2;
    } else if (p.substr(i, 3) == "(?#") {
      size_t end = p.find(')', i);
      end = end == std::string_view::npos ? p.size() : end + 1;
      out.append(p.substr(i, end - i));
      i = end;
    } else if (c == '[') {
      i = TranslateClass(p, i, out);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace detail

struct Regexp::Impl {
  std::string source;
  pcre2_code* code = nullptr;
  std::function<void(std::string line)> on_bound;
  ~Impl() { pcre2_code_free(code); }
};

Result<Regexp> Regexp::Compile(std::string_view pattern, Options opts) {
  std::string valid;
  std::string_view text = pattern;
  if (!text::ValidUTF8(pattern)) {
    Repair(pattern, valid);
    text = valid;
  }
  std::string translated = detail::Translate(text);

  // UCP: \d, \w, \s, \b and POSIX classes are Unicode-aware, as in .NET.
  // ALT_BSUX: \uhhhh and \xhh as .NET writes them. \C (one byte inside a
  // character) does not exist in .NET and is refused.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX | PCRE2_DUPNAMES | PCRE2_NEVER_BACKSLASH_C |
                   PCRE2_NO_UTF_CHECK;
  if (opts.ignore_case) flags |= PCRE2_CASELESS;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (!cc) return Fail(Error("error parsing regexp: out of memory"));
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);  // "." and "$" know only \n, as in .NET
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), flags,
                                   &err, &offset, cc);
  pcre2_compile_context_free(cc);
  if (!code) {
    // The offset means something to the user only when nothing was rewritten.
    if (translated == pattern)
      return Fail(text::Errorf("error parsing regexp: %s at offset %d in %q", ErrorMessage(err), offset, pattern));
    return Fail(text::Errorf("error parsing regexp: %s in %q", ErrorMessage(err), pattern));
  }
  if (JitAvailable()) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves if it fails
  auto impl = std::make_shared<Impl>();
  impl->source = std::string(pattern);
  impl->code = code;
  impl->on_bound = std::move(opts.on_bound);
  return Regexp(std::move(impl));
}

bool Regexp::MatchString(std::string_view subject) const noexcept {
  if (!impl_) return false;  // moved from
  ThreadState& st = State();
  if (!st.data || !st.context) return false;
  std::string_view s = subject;
  if (!text::ValidUTF8(s)) {
    try {
      Repair(s, st.repaired);
    } catch (...) {
      return false;
    }
    s = st.repaired;
  }
  // Valid UTF-8 by now, so PCRE2 need not check it again.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.empty() ? "" : s.data()), s.size(), 0,
                       PCRE2_NO_UTF_CHECK, st.data, st.context);
  if (rc >= 0) return true;  // 0: a match with more groups than the one pair
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (!impl_->on_bound) return false;
  try {
    impl_->on_bound(text::Sprintf("[Regex] %q: %s, counted as no match", impl_->source, ErrorMessage(rc)));
  } catch (...) {
  }
  return false;
}

namespace {

void ExpandDotNet(std::string_view repl, std::string_view subject, const PCRE2_SIZE* ov, uint32_t pairs,
                  const pcre2_code* code, std::string& out) {
  auto group = [&](uint32_t g) {
    if (g >= pairs || ov[2 * g] == PCRE2_UNSET) return;
    out.append(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  };
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < repl.size();) {
    char c = repl[i];
    if (c != '$' || i + 1 >= repl.size()) {
      out += c;
      ++i;
      continue;
    }
    char n = repl[i + 1];
    if (is_digit(n)) {
      // The longest run of digits that still names a group.
      uint64_t num = static_cast<uint64_t>(n - '0');
      size_t j = i + 2;
      if (num <= groups) {
        while (j < repl.size() && is_digit(repl[j])) {
          uint64_t next = num * 10 + static_cast<uint64_t>(repl[j] - '0');
          if (next > groups) break;
          num = next;
          ++j;
        }
        group(static_cast<uint32_t>(num));
        i = j;
        continue;
      }
    } else if (n == '{') {
      size_t close = repl.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        std::string name(repl.substr(i + 2, close - i - 2));
        if (std::all_of(name.begin(), name.end(), is_digit)) {
          if (name.size() < 10 && std::stoul(name) <= groups) {
            group(static_cast<uint32_t>(std::stoul(name)));
            i = close + 1;
            continue;
          }
        } else {
          int num = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
          if (num >= 0) {
            group(static_cast<uint32_t>(num));
            i = close + 1;
            continue;
          }
        }
      }
    } else if (n == '$') {
      out += '$';
      i += 2;
      continue;
    } else if (n == '&') {
      group(0);
      i += 2;
      continue;
    } else if (n == '`') {
      out.append(subject.substr(0, ov[0]));
      i += 2;
      continue;
    } else if (n == '\'') {
      out.append(subject.substr(ov[1]));
      i += 2;
      continue;
    } else if (n == '+') {
      if (groups > 0) group(groups);
      i += 2;
      continue;
    } else if (n == '_') {
      out.append(subject);
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
}

}  // namespace

Result<std::string> Regexp::Replace(std::string_view input, std::string_view replacement) const {
  if (!impl_) return std::string(input);
  std::string repaired;
  std::string_view s = input;
  if (!text::ValidUTF8(s)) {
    Repair(s, repaired);
    s = repaired;
  }
  ThreadState& st = State();
  if (!st.context) return Fail(Error("out of memory"));
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), pcre2_match_data_free);
  if (!md) return Fail(Error("out of memory"));
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.empty() ? "" : s.data());
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  const uint32_t pairs = pcre2_get_ovector_count(md.get());
  std::string out;
  size_t copied = 0, start = 0;
  uint32_t options = 0;
  while (start <= s.size()) {
    int rc = pcre2_match(impl_->code, subject, s.size(), start, options | PCRE2_NO_UTF_CHECK, md.get(), st.context);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0 || start >= s.size()) break;
      // No non-empty match here: step over one character and search freely.
      size_t step = static_cast<size_t>(text::DecodeRune(s.substr(start)).size);
      start += step == 0 ? 1 : step;
      options = 0;
      continue;
    }
    if (rc < 0) return Fail(Error(ErrorMessage(rc)));
    out.append(s.substr(copied, ov[0] - copied));
    ExpandDotNet(replacement, s, ov, pairs, impl_->code, out);
    copied = ov[1];
    start = ov[1];
    options = ov[0] == ov[1] ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
  out.append(s.substr(copied));
  return out;
}

const std::string& Regexp::String() const noexcept {
  static const std::string none;
  return impl_ ? impl_->source : none;
}

}  // namespace zarvo::regex
