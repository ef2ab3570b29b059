/*
 * Splits the text of an override expression into tokens in one pass from left to right.
 * lexOverrideExpr picks a branch from the current byte; the string and number scanners return the
 * offset just past what they took, and the loop resumes there. The first byte that fits no branch,
 * or a quote that never closes, ends the pass with an error that names a column counted from 1,
 * and no tokens are returned. String tokens keep their escapes as written, since decoding is the
 * separate job of decodeOverrideString.
 */
#include "engine/adapter/provider/override/expr.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"

namespace zarvo::override {

namespace {

// Bytes are judged one at a time as Latin-1 characters.
bool IsSpaceByte(uint8_t c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

bool IsLetterByte(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // In Latin-1 the accented letters start at 0xC0, with the multiplication sign 0xD7 and the
  // division sign 0xF7 lying among them.
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isOverrideIdentifierStart(uint8_t c) { return c == '_' || IsLetterByte(c); }
// A hyphen continues a name but cannot start one. So a-b is a single identifier, a -b is three
// tokens, and a-=1 gives the identifier a- followed by a plain assignment.
bool isOverrideIdentifierPart(uint8_t c) { return c == '_' || c == '-' || IsLetterByte(c) || IsDigit(static_cast<char>(c)); }

// Returns the offset after the closing quote and, when raw is not null, stores the bytes between
// the quotes there.
Result<size_t> scanOverrideString(std::string_view text, size_t quote, std::string* raw) {
  for (size_t i = quote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skipping the escaped byte keeps \" from closing the string. A backslash as the last byte
      // moves i past the end, so the string counts as unterminated.
      ++i;
      continue;
    }
    if (text[i] == '"') {
      if (raw) raw->assign(text.substr(quote + 1, i - quote - 1));
      return i + 1;
    }
  }
  return Fail(text::Errorf("unterminated string at column %d", quote + 1));
}

// Finds only where a number ends and does not judge whether it is well formed: 0x, 1. and 1e are
// each taken whole. A sign is taken only after an exponent letter, so -5 arrives as a minus and a
// number.
size_t scanOverrideNumber(std::string_view text, size_t start) {
  size_t i = start;
  if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    i += 2;
    while (i < text.size() && IsHex(text[i])) ++i;
    return i;
  }
  while (i < text.size() && IsDigit(text[i])) ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  return i;
}

Result<std::string> decodeOverrideString(std::string_view raw, size_t /*column_base*/) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char n = raw[i + 1];
      if (n == '"' || n == '\\') {
        out += n;
        ++i;
        continue;
      }
      if (n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      // An unknown escape keeps its backslash, so \d stays two characters. Both bytes are consumed
      // together.
      out += c;
      out += n;
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

Result<std::vector<Token>> lexOverrideExpr(std::string_view text) {
  std::vector<Token> tokens;
  tokens.reserve(16);
  auto add = [&](TokenKind k, size_t pos, size_t len) {
    tokens.push_back(Token{k, std::string(text.substr(pos, len)), pos});
  };
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (IsSpaceByte(c)) {
      ++i;
      continue;
    }
    // A comment drops all the remaining text, yet the end token still gets text.size() as its
    // position.
    if (c == '#') break;
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    TokenKind one;
    bool single = true;
    switch (c) {
      case '.': one = TokenKind::kDot; break;
      case '~': one = TokenKind::kIdent; break;
      case '(': one = TokenKind::kLParen; break;
      case ')': one = TokenKind::kRParen; break;
      case '[': one = TokenKind::kLBracket; break;
      case ']': one = TokenKind::kRBracket; break;
      case '{': one = TokenKind::kLBrace; break;
      case '}': one = TokenKind::kRBrace; break;
      case ',': one = TokenKind::kComma; break;
      case ';': one = TokenKind::kSemicolon; break;
      case ':': one = TokenKind::kColon; break;
      case '%': one = TokenKind::kPercent; break;
      default: single = false; one = TokenKind::kEnd; break;
    }
    if (single) {
      add(one, i, 1);
      ++i;
      continue;
    }
    // Operators: longest first, one byte of look-ahead.
    struct Op {
      char first;
      TokenKind alone;
      char second;
      TokenKind pair;
    };
    static constexpr Op kOps[] = {
        {'=', TokenKind::kAssign, '=', TokenKind::kEq},      {'|', TokenKind::kPipe, '=', TokenKind::kPipeAssign},
        {'+', TokenKind::kPlus, '=', TokenKind::kPlusAssign}, {'-', TokenKind::kMinus, '=', TokenKind::kMinusAssign},
        {'*', TokenKind::kStar, '=', TokenKind::kStarAssign}, {'/', TokenKind::kSlash, '/', TokenKind::kAlt},
        {'<', TokenKind::kLt, '=', TokenKind::kLe},          {'>', TokenKind::kGt, '=', TokenKind::kGe},
    };
    bool matched = false;
    for (const Op& op : kOps) {
      if (c != static_cast<uint8_t>(op.first)) continue;
      // Taking the pair first makes === lex as == and then =.
      if (next == op.second) {
        add(op.pair, i, 2);
        i += 2;
      } else {
        add(op.alone, i, 1);
        ++i;
      }
      matched = true;
      break;
    }
    if (matched) continue;
    if (c == '!') {
      if (next == '=') {
        add(TokenKind::kNe, i, 2);
        i += 2;
        continue;
      }
      return Fail(text::Errorf("unexpected %s at column %d", text::QuoteRune(c), i + 1));
    }
    if (c == '"') {
      std::string raw;
      auto end = scanOverrideString(text, i, &raw);
      if (!end) return Fail(end.error());
      // The position is that of the opening quote, while the text leaves the quotes out and is
      // therefore shorter than the stretch it covers.
      tokens.push_back(Token{TokenKind::kString, std::move(raw), i});
      i = *end;
      continue;
    }
    if (IsDigit(static_cast<char>(c))) {
      size_t end = scanOverrideNumber(text, i);
      add(TokenKind::kNumber, i, end - i);
      i = end;
      continue;
    }
    if (isOverrideIdentifierStart(c)) {
      size_t end = i + 1;
      while (end < text.size() && isOverrideIdentifierPart(static_cast<uint8_t>(text[end]))) ++end;
      add(TokenKind::kIdent, i, end - i);
      i = end;
      continue;
    }
    return Fail(text::Errorf("unexpected %s at column %d", text::QuoteRune(c), i + 1));
  }
  tokens.push_back(Token{TokenKind::kEnd, "", text.size()});
  return tokens;
}

}  // namespace zarvo::override
