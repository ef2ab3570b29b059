// The editor page's side of the conversation, shared by both forms: the
// page reports ready, takes the open request, and answers requests by id
// from the editor's pending table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/web/jobs.h"

namespace zarvo::webwindows {

// The page's one address: the only navigation allowed and the only
// accepted source of its messages, compared exactly. Linux serves the page
// under a private scheme; WebView2 maps an https virtual host to the folder.
inline constexpr std::string_view kEditorPageAddress = "zarvo-editor://editor.invalid/index.html";
inline constexpr std::string_view kEditorVirtualHost = "editor.invalid";
inline constexpr std::string_view kEditorVirtualHostPageAddress = "https://editor.invalid/index.html";

// What the page conversation needs of the open editor (UI thread only).
struct EditorConversation {
  std::string page_address{kEditorPageAddress};  // the accepted source
  std::string session;
  bool ready = false;
  std::optional<nlohmann::json> open_message;
  std::map<uint32_t, std::shared_ptr<Job>> pending;  // ascending id order
};

enum class PageOutcome {
  kIgnored,  // wrong source, or an id that is not pending
  kHandled,
  kFailed,  // the caller fails the editor with kEditorPageInvalid
};

// One message of the page (its JSON text) from `source`, which must be the
// conversation's page address. `post` sends a
// JSON text to the page and reports whether it was posted.
PageOutcome HandlePageMessage(EditorConversation& editor, std::string_view source, std::string_view message,
                              const std::function<bool(std::string_view)>& post);

namespace text {
inline constexpr std::string_view kEditorPageInvalid = "订阅编辑器返回了无效的数据";
inline constexpr std::string_view kEditorClosed = "编辑会话已关闭";
}  // namespace text

}  // namespace zarvo::webwindows
