/*
 * Runs the editor's jobs against at most one current editor. Execute answers some jobs at once and
 * posts the others to the page, leaving them in the pending table under a fresh id until
 * PageMessage, a timeout, Fail or CloseEditor removes them. Opening replaces the current editor,
 * and events from one that was replaced are ignored. State is kept without locks, so calls belong
 * on the UI thread.
 */
#include "apps/windows/web/editor.h"

#include <nlohmann/json.hpp>

#include "apps/windows/envelope.h"

namespace zarvo::webwindows {

namespace fs = std::filesystem;
using desktop::HostError;
using desktop::ModelError;
using nlohmann::json;

namespace {

void CheckAssets(const fs::path& folder) {
  std::error_code ec;
  auto st = fs::status(folder / "index.html", ec);
  // A missing file or folder goes on to the EDITOR_ASSETS error below; other failures, such as
  // denied access, keep their system error.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("status", folder / "index.html", ec);
  if (!fs::is_regular_file(st)) throw HostError("EDITOR_ASSETS");
}

}  // namespace

void EditorHost::HandleJob(const std::shared_ptr<Job>& job) {
  RunEditorJob(*job, [&](Job&) { Execute(job); });
}

void EditorHost::HandleTimeout(const std::shared_ptr<Job>& job) {
  if (!current_) return;
  auto& pending = current_->page.pending;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->second != job) continue;
    // Removed before CloseEditor, which would otherwise answer the expired job as closed.
    pending.erase(it);
    if (job->method == "editor.open") CloseEditor();
    return;
  }
}

void EditorHost::Execute(const std::shared_ptr<Job>& job) {
  json params = json::parse(job->params);
  // A large content is not held twice for the life of the request.
  std::string().swap(job->params);
  if (!params.is_object()) throw ModelError();
  std::string session = ReadEditorSession(params);
  bool matches = current_ && current_->session == session;
  const std::string& method = job->method;

  // Closing a session that is not current still succeeds and reports closed as false, so a
  // repeated close does no harm.
  if (method == "editor.close") {
    if (matches) CloseEditor();
    job->Deliver(WebSuccessReply(json{{"session", session}, {"closed", matches}}));
    return;
  }
  if (method == "editor.open") return Open(job, std::move(params), session);
  // ready is set by the page's first successful answer, so a request sent before the open has been
  // answered is refused here.
  if (!matches || !current_->page.ready) {
    job->Deliver(EditorErrorReply(text::kEditorNotReady));
    return;
  }
  Editor& e = *current_;
  if (method == "editor.layout") {
    e.rect = ReadWebRect(params, "rect", platform_.Dpi(), platform_.ClientRect(), "EDITOR_RECT");
    e.visible = BoolMember(params, "visible", true);
    e.view->Place(e.rect, e.visible);
    if (BoolMember(params, "showFind", false)) e.view->Post(R"({"op":"showFind"})");
    bool dark = BoolMember(params, "dark", e.dark);
    // The page hears of the theme only when it changes. The stored value is the default, so
    // leaving out "dark" changes nothing.
    if (dark != e.dark) {
      e.dark = dark;
      params["op"] = "theme";
      if (!e.view->Post(JsonText(params))) throw HostError("EDITOR_POST");
    }
    job->Deliver(WebSuccessReply(json{{"session", session}}));
    return;
  }
  // Drops the 7 characters of "editor.", so "editor.read" gives "read". The min keeps substr from
  // throwing on a shorter name.
  std::string_view op = std::string_view(method).substr(std::min<size_t>(7, method.size()));
  if (op != "read" && op != "find" && op != "replace") throw HostError("EDITOR_COMMAND");
  if (op == "replace" && e.read_only) {
    job->Deliver(EditorErrorReply(text::kEditorReadOnly));
    return;
  }
  uint32_t id = NextId();
  params["id"] = id;
  params["op"] = op;
  // Posted before it is entered as pending, so a failed post leaves no entry behind and the throw
  // gets the job answered.
  if (!e.view->Post(JsonText(params))) throw HostError("EDITOR_POST");
  e.page.pending[id] = job;
}

void EditorHost::Open(const std::shared_ptr<Job>& job, json params, const std::string& session) {
  // What can be refused is checked before the old editor is touched, so a bad request leaves it
  // open.
  PixelRect rect = ReadWebRect(params, "rect", platform_.Dpi(), platform_.ClientRect(), "EDITOR_RECT");
  CheckEditorContent(params);
  CheckAssets(platform_.AssetsFolder());
  auto editor = std::make_shared<Editor>();
  editor->session = session;
  editor->page.session = session;
  editor->page.page_address = page_address_;
  editor->rect = rect;
  editor->dark = BoolMember(params, "dark", std::nullopt);
  editor->read_only = BoolMember(params, "readOnly", std::nullopt);
  editor->view = platform_.CreateView(editor, editor->dark);
  if (!editor->view) throw HostError("EDITOR_WINDOW");

  // Only now, with the new host window there, does the previous editor go.
  CloseEditor();
  current_ = editor;
  editor->view->Place(editor->rect, editor->visible);
  uint32_t id = NextId();
  params["id"] = id;
  params["op"] = "open";
  // Entered before Start so that a failure while starting finds the job and answers it. The
  // message itself waits in open_message until the page reports ready.
  editor->page.pending[id] = job;
  editor->page.open_message = std::move(params);
  try {
    editor->view->Start();
  } catch (...) {
    // Fail answers the job, so the exception ends here and is not passed on to be answered a
    // second time.
    Fail(editor, text::kEditorStartFailed);
  }
}

void EditorHost::CloseEditor() {
  // Taken out of current_ first, so anything that calls back during the teardown finds no editor
  // and does nothing.
  std::shared_ptr<Editor> e = std::move(current_);
  current_.reset();
  if (!e) return;
  auto pending = std::move(e->page.pending);
  e->page.pending.clear();
  for (auto& [id, job] : pending) job->Deliver(EditorErrorReply(text::kEditorClosed));
  e->page.open_message.reset();
  if (e->view) e->view->Close();
}

void EditorHost::Fail(const std::shared_ptr<Editor>& editor, std::string_view message) {
  if (!editor || editor != current_) return;
  auto pending = std::move(editor->page.pending);
  editor->page.pending.clear();
  // Answered with the given reason first; CloseEditor then finds the table empty and cannot report
  // them as merely closed.
  for (auto& [id, job] : pending) job->Deliver(EditorErrorReply(message));
  CloseEditor();
}

void EditorHost::PageMessage(const std::shared_ptr<Editor>& editor, std::string_view source, std::string_view json) {
  if (!editor || editor != current_) return;
  auto outcome =
      HandlePageMessage(editor->page, source, json, [&](std::string_view text) { return editor->view->Post(text); });
  if (outcome == PageOutcome::kFailed) Fail(editor, text::kEditorPageInvalid);
}

}  // namespace zarvo::webwindows
