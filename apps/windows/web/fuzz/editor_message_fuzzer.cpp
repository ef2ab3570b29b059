// The editor page's messages against a pending table: never a crash, and
// only the outcomes the conversation has (ignored, handled, failed), each
// with its effect on the table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/windows/web/editor_page.h"

using namespace zarvo::webwindows;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the source and whether posts succeed.
  bool right_source = (data[0] & 1) == 0;
  bool post_ok = (data[0] & 2) == 0;
  std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
  EditorConversation e;
  e.session = "s";
  e.open_message = nlohmann::json{{"op", "open"}, {"id", 1}};
  for (uint32_t id : {0u, 1u, 2u, 7u, 4294967295u}) e.pending[id] = std::make_shared<Job>("editor.read", "{}");
  auto before = e.pending;
  int posts = 0;
  auto outcome = HandlePageMessage(e, right_source ? kEditorPageAddress : "zarvo-editor://editor.invalid/index.html#x",
                                   message, [&](std::string_view) {
                                     ++posts;
                                     return post_ok;
                                   });
  if (!right_source && (outcome != PageOutcome::kIgnored || posts != 0)) __builtin_trap();
  if (posts > 1) __builtin_trap();
  size_t answered = 0;
  for (auto& [id, job] : before) answered += job->answered.load() ? 1 : 0;
  // At most one request is answered, and it leaves the table.
  if (answered > 1 || before.size() - e.pending.size() != answered) __builtin_trap();
  if (outcome != PageOutcome::kHandled && answered != 0) __builtin_trap();
  if (e.ready && answered != 1) __builtin_trap();
  return 0;
}
