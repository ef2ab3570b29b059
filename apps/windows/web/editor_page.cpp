/*
 * Turns one page message into at most one post or one delivered reply, checking the source before
 * the text is parsed and leaving the teardown after a failure to the caller.
 */
#include "apps/windows/web/editor_page.h"

#include <cmath>

#include "apps/windows/web/web_params.h"

namespace zarvo::webwindows {

using nlohmann::json;

PageOutcome HandlePageMessage(EditorConversation& editor, std::string_view source, std::string_view message,
                              const std::function<bool(std::string_view)>& post) {
  if (source != editor.page_address) return PageOutcome::kIgnored;
  // Parsing without exceptions turns malformed text into a discarded value.
  json msg = json::parse(message, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return PageOutcome::kFailed;

  if (auto r = msg.find("ready"); r != msg.end()) {
    if (!r->is_boolean()) return PageOutcome::kFailed;
    if (r->get<bool>()) {
      if (editor.open_message) {
        std::string text = JsonText(*editor.open_message);
        // Cleared before posting, so a second ready does not send the open request again.
        editor.open_message.reset();
        if (!post(text)) return PageOutcome::kFailed;
      }
      return PageOutcome::kHandled;
    }
  }

  auto id_member = msg.find("id");
  if (id_member == msg.end() || !id_member->is_number()) return PageOutcome::kFailed;
  // Fractions are cut off, so 7.9 finds request 7.
  double id = std::trunc(id_member->get<double>());
  // An id outside the unsigned 32-bit range was never sent.
  if (!(id >= 0 && id <= 4294967295.0)) return PageOutcome::kIgnored;
  auto entry = editor.pending.find(static_cast<uint32_t>(id));
  if (entry == editor.pending.end()) return PageOutcome::kIgnored;

  std::string reply;
  if (auto e = msg.find("error"); e != msg.end()) {
    // The entry stays pending, so the caller's failure handling still answers it.
    if (!e->is_string()) return PageOutcome::kFailed;
    reply = EditorErrorReply(e->get_ref<const std::string&>());
  } else {
    // Overwrites any session the page put in its answer.
    msg["session"] = editor.session;
    editor.ready = true;
    reply = WebSuccessReply(msg);
  }
  entry->second->Deliver(std::move(reply));
  editor.pending.erase(entry);
  return PageOutcome::kHandled;
}

}  // namespace zarvo::webwindows
