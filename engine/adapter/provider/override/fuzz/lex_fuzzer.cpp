// Lexes arbitrary bytes. A text either fails or gives tokens in ascending
// positions inside the text, ending with the one end token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/adapter/provider/override/expr.h"

using namespace zarvo::override;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto toks = lexOverrideExpr(in);
  if (!toks) return 0;
  if (toks->empty() || toks->back().kind != TokenKind::kEnd || toks->back().pos != size) std::abort();
  size_t last = 0;
  for (size_t i = 0; i + 1 < toks->size(); ++i) {
    const Token& t = (*toks)[i];
    if (t.kind == TokenKind::kEnd || t.pos < last || t.pos >= size) std::abort();
    // Every token but a string is its bytes as written.
    if (t.kind != TokenKind::kString && in.substr(t.pos, t.text.size()) != t.text) std::abort();
    last = t.pos + 1;
  }
  return 0;
}
