/*
 * Decompresses a response body with zlib, pulling compressed bytes through ReadRaw into its own
 * buffer and inflating straight into the caller's. Input left over from one read is used up by the
 * next before more is fetched. A body that ends between members ends normally, one that ends
 * inside a member is an unexpected end.
 */
#include "engine/component/http/gzip.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "engine/component/http/internal.h"

namespace zarvo::http {

Inflater::Inflater() {
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own.
  ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK;
  if (ok) inflateGetHeader(&zs, &head);
}

Inflater::~Inflater() {
  if (ok) inflateEnd(&zs);
}

Error Inflater::Failure(int rc) const {
  // zlib sets head.done to 1 once the gzip header is complete, so an earlier data error lies in
  // the header.
  if (rc == Z_DATA_ERROR && head.done != 1) return Error("gzip: invalid header");
  std::string_view msg = zs.msg ? zs.msg : "";
  if (rc == Z_DATA_ERROR && (msg == "incorrect data check" || msg == "incorrect length check"))
    return Error("gzip: invalid checksum");
  if (rc == Z_DATA_ERROR) return Error("flate: corrupt input");
  return Error(fmt::format("gzip: {}", msg.empty() ? zError(rc) : msg));
}

Task<Result<size_t>> Inflater::Read(Response::Impl* im, net::Bytes buf) {
  if (err) co_return Fail(*err);
  if (!ok) {
    err = Error("gzip: out of memory");
    co_return Fail(*err);
  }
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (zs.avail_in > 0) {
      if (member_done) {
        inflateReset(&zs);
        inflateGetHeader(&zs, &head);  // a reset forgets the header record
        member_done = false;
      }
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t n = std::min<size_t>(buf.size(), UINT32_MAX) - zs.avail_out;
      if (rc == Z_STREAM_END) {
        member_done = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Bytes inflated before the fault go out first; the stored error fails the next read.
        err = Failure(rc);
        if (n > 0) co_return n;
        co_return Fail(*err);
      }
      if (n > 0) co_return n;
      if (zs.avail_in > 0) continue;
    }
    auto r = co_await ReadRaw(im, in);
    if (!r) {
      if (!Is(r.error(), errs::EOF_())) co_return Fail(r.error());
      if (member_done || !any_input) co_return Fail(errs::EOF_());
      err = errs::UnexpectedEOF();
      co_return Fail(*err);
    }
    any_input = true;
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(*r);
  }
}

}  // namespace zarvo::http
