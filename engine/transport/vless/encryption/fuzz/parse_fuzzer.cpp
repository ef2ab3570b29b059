// The three configuration parsers on any text: an instance, nothing (for
// "" and "none") or an error; a decryption refusal never shows a part of
// 20 or more characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/transport/vless/encryption/encryption.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)encryption::NewClient(text);
  auto s = encryption::NewServer(text);
  if (!s) {
    const std::string& t = s.error().Text();
    size_t run = 0;
    for (char ch : t.substr(t.find(':') + 1)) {
      run = (ch == '.' || ch == ' ') ? 0 : run + 1;
      if (run >= 20 && t.rfind("invaild vless decryption value: ", 0) == 0) std::abort();
    }
  }
  std::vector<encryption::PaddingEntry> lens, gaps;
  (void)encryption::ParsePadding(text, lens, gaps);
  return 0;
}
