/*
 * Turns exceptions into Error values carrying a PanicError record, so a fault can be stored and
 * handed to waiters like any other outcome.
 */
#include "engine/common/singleflight/singleflight.h"

#include <exception>
#include <stdexcept>

#include <boost/stacktrace.hpp>

namespace zarvo::singleflight {

Error NewPanicError(std::string value, std::optional<Error> cause) {
  // Taken where the error is built: for a caught exception, the handler's stack, not the throw's.
  std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  std::string text = value + "\n\n" + stack;
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(*cause));
  return Error::WithPayload(std::move(text), PanicError{std::move(value), std::move(stack)},
                            std::move(causes));
}

Error PanicFromCurrentException() {
  try {
    // Rethrows to sort by type; with no exception in flight this terminates the program.
    throw;
  } catch (const Error& e) {
    return NewPanicError(e.Text(), e);
  } catch (const std::exception& e) {
    return NewPanicError(e.what());
  } catch (...) {
    return NewPanicError("unknown exception");
  }
}

const Error& ErrTaskExit() {
  static const Error e("singleflight: call ended without returning");
  return e;
}

}  // namespace zarvo::singleflight
