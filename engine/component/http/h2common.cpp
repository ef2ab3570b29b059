#include "engine/component/http/h2common.h"

#include <iterator>

#include "engine/common/text/format.h"

namespace zarvo::http {

std::string H2CodeName(uint32_t code) {
  static constexpr const char* kH2CodeNames[] = {"NO_ERROR",
                                                 "PROTOCOL_ERROR",
                                                 "INTERNAL_ERROR",
                                                 "FLOW_CONTROL_ERROR",
                                                 "SETTINGS_TIMEOUT",
                                                 "STREAM_CLOSED",
                                                 "FRAME_SIZE_ERROR",
                                                 "REFUSED_STREAM",
                                                 "CANCEL",
                                                 "COMPRESSION_ERROR",
                                                 "CONNECT_ERROR",
                                                 "ENHANCE_YOUR_CALM",
                                                 "INADEQUATE_SECURITY",
                                                 "HTTP_1_1_REQUIRED"};
  if (code < std::size(kH2CodeNames)) return kH2CodeNames[code];
  return text::Sprintf("unknown error code 0x%x", code);
}

Error H2LibError(int code) { return Error(std::string("http2: ") + nghttp2_strerror(code)); }

}  // namespace zarvo::http
