/*
 * Turns results and failures into the JSON text the UI receives. OkReply and ErrorReply build the
 * two envelope shapes and share Dump for the final text. EscapedFailureReply sorts an exception by
 * type, then by its text, and passes a fixed catalogue message to ErrorReply.
 */
#include "apps/windows/envelope.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

namespace zarvo::desktop {

namespace {
// The replace handler matters: with the default one, dump raises on invalid UTF-8, and building an
// error reply could itself fail.
std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

bool ReplyOk(const nlohmann::json& reply) {
  // On a value that is not an object, find returns end(), so an array or null reads as not ok
  // instead of raising.
  auto ok = reply.find("ok");
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

std::string OkReply(const nlohmann::json& data) {
  nlohmann::json j = nlohmann::json::object();
  j["ok"] = true;
  j["data"] = data;
  return Dump(j);
}

std::string ErrorReply(std::string_view code, std::string_view message, bool retryable) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = std::string(code);
  inner["message"] = std::string(message);
  inner["retryable"] = retryable;
  nlohmann::json j = nlohmann::json::object();
  j["ok"] = false;
  j["error"] = std::move(inner);
  return Dump(j);
}

std::string EscapedFailureReply(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::filesystem::filesystem_error&) {
    // Its text names the operation and the path.
    return ErrorReply("NATIVE_OPERATION_FAILED", text::kNativeWithText);
  } catch (const std::system_error&) {
    // filesystem_error derives from system_error, so its handler has to stay above this one.
    return ErrorReply("NATIVE_OPERATION_FAILED", text::kNativeNoText);
  } catch (const nlohmann::json::exception&) {
    return ErrorReply("NATIVE_OPERATION_FAILED", text::kNativeNoText);
  } catch (const std::exception& e) {
    // ModelError arrives here with an empty text and gets the no-text message.
    std::string_view what = e.what();
    if (what == "APP_CONFIG_PERMISSION") return ErrorReply("APP_CONFIG_PERMISSION", text::kConfigPermission);
    if (what.empty()) return ErrorReply("NATIVE_OPERATION_FAILED", text::kNativeNoText);
    return ErrorReply("NATIVE_OPERATION_FAILED", text::kNativeWithText);
  } catch (...) {
    return ErrorReply("NATIVE_OPERATION_FAILED", text::kNativeNoText);
  }
}

}  // namespace zarvo::desktop
