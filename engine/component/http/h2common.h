// Pieces the HTTP/2 client and server share (package-internal).
#pragma once

#include <nghttp2/nghttp2.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::http {

// HTTP/2 error code names as RST_STREAM and GOAWAY carry them.
std::string H2CodeName(uint32_t code);
// "http2: <nghttp2's text>".
Error H2LibError(int code);

// A header block for nghttp2: the names and values are owned here and stay
// put while nva points at them.
struct H2Headers {
  std::deque<std::string> keep;
  std::vector<nghttp2_nv> nva;
  void Add(std::string_view name, std::string_view value) {
    const std::string& n = keep.emplace_back(name);
    const std::string& v = keep.emplace_back(value);
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
};

}  // namespace zarvo::http
