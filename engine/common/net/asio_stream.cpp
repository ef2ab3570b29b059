#include "engine/common/net/asio_stream.h"

namespace zarvo::net {

boost::system::error_code ToErrorCode(const Error& e) {
  namespace ae = boost::asio::error;
  if (Is(e, errs::EOF_())) return ae::eof;
  if (Is(e, errs::DeadlineExceeded())) return ae::timed_out;
  if (Is(e, errs::Closed()) || Is(e, errs::Canceled())) return ae::operation_aborted;
  if (auto c = e.Code()) return boost::system::error_code(c);
  return ae::fault;
}

}  // namespace zarvo::net
