// Undoes a gzip body (package-internal; defined in http.cpp).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/component/http/http.h"

namespace zarvo::http {

// One or more gzip members, as gzip streams may be concatenated.
struct Inflater {
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Reads decompressed bytes of im's body; errs::EOF_() at its end. A
  // corrupt stream fails every later read the same way.
  Task<Result<size_t>> Read(Response::Impl* im, net::Bytes buf);

 private:
  Error Failure(int rc) const;

  z_stream zs{};
  gz_header head{};
  bool ok = false;
  bool member_done = false;  // the current member ended; another may follow
  bool any_input = false;
  std::optional<Error> err;  // sticky: a corrupt stream stays corrupt
  std::vector<uint8_t> in = std::vector<uint8_t>(32 * 1024);
};

}  // namespace zarvo::http
