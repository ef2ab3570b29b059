// PEM decoding with the usual lenient rules: text before a block is skipped,
// an optional header section, base64 with spaces, tabs and line breaks
// ignored, and an END line that must repeat the type and end the line.
// Own code (not OpenSSL's reader) so that empty blocks and the exact end of
// a block are handled the same on every platform.
#include <cstring>
#include <optional>

#include "lib/tls/ssl/x509.h"
#include "engine/common/text/encoding.h"

namespace zarvo::ssl {

namespace {

constexpr std::string_view kStart = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kEndOfLine = "-----";

// One line without its line break and trailing spaces/tabs/CRs; the rest.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  std::string_view line, rest;
  if (i == std::string_view::npos) {
    line = data;
  } else {
    line = data.substr(0, i);
    rest = data.substr(i + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return {line, rest};
}

// Standard base64 with padding; spaces and tabs are dropped here, line
// breaks by the decoder.
bool DecodeBase64(std::string_view in, Bytes& out) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != ' ' && c != '\t') s += c;
  auto d = text::StdEncoding.DecodeString(s);
  if (!d) return false;
  out.assign(d->begin(), d->end());
  return true;
}

// The first block of data and the text after it; nothing when none.
std::optional<std::pair<PemBlock, std::string_view>> DecodeOne(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kStart.substr(1))) {
      rest.remove_prefix(kStart.size() - 1);
    } else if (size_t i = rest.find(kStart); i != std::string_view::npos) {
      rest.remove_prefix(i + kStart.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kEndOfLine)) continue;
    type_line.remove_suffix(kEndOfLine.size());

    bool headers = false;
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index, end_trailer_index;
    if (!headers && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kEnd.size();
    }
    std::string_view end_trailer = rest.substr(end_trailer_index);
    size_t trailer_len = type_line.size() + kEndOfLine.size();
    if (end_trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(trailer_len);
    end_trailer = end_trailer.substr(0, trailer_len);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kEndOfLine)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    PemBlock b;
    b.type = std::string(type_line);
    if (!DecodeBase64(rest.substr(0, end_index), b.bytes)) continue;
    // The END line is consumed with its line break.
    auto after = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return std::pair{std::move(b), after};
  }
}

}  // namespace

std::vector<PemBlock> DecodePEMBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  std::string_view rest = text;
  while (auto r = DecodeOne(rest)) {
    r->first.end_offset = text.size() - r->second.size();
    out.push_back(std::move(r->first));
    rest = r->second;
  }
  return out;
}

}  // namespace zarvo::ssl
