/*
 * Hands a request from a worker to the UI thread through a shared `Job`: the worker posts it and
 * blocks on the future, and the UI side fulfils the promise. When the wait runs out, `answered`
 * settles which side still gets to reply.
 */
#include "apps/windows/web/jobs.h"

#include "apps/windows/web/web_params.h"

namespace zarvo::webwindows {

bool Job::Deliver(std::string text) {
  // The exchange lets one caller through; a second `set_value` on the promise would throw.
  if (answered.exchange(true)) return false;
  reply.set_value(std::move(text));
  return true;
}

std::string InvokeEditorJob(MainWindowPost& window, std::string_view method, std::string_view params,
                            std::chrono::milliseconds wait) {
  if (!window.WindowExists()) return EditorErrorReply(text::kEditorNoWindow);
  auto job = std::make_shared<Job>(method, params);
  if (!window.Post(kEditorJobMessage, job)) return EditorErrorReply(text::kEditorPostFailed);
  if (job->future.wait_for(wait) != std::future_status::ready) {
    // If the UI side has answered meanwhile, this text is dropped and `get()` below returns the
    // UI's answer.
    job->Deliver(EditorErrorReply(text::kEditorTimeout));
    window.Post(kEditorJobTimeoutMessage, job);
  }
  return job->future.get();
}

std::string InvokePortalJob(MainWindowPost& window, std::string_view method, std::string_view params,
                            std::chrono::milliseconds wait) {
  if (!window.WindowExists()) return WebFailureReply("PORTAL_UNAVAILABLE", text::kPortalNoWindow);
  if (method != "portal.open" && method != "portal.update" && method != "portal.read" && method != "portal.close")
    return WebFailureReply("UNSUPPORTED_METHOD", text::kPortalUnsupported);
  auto job = std::make_shared<Job>(method, params);
  if (!window.Post(kPortalJobMessage, job)) return WebFailureReply("PORTAL_UNAVAILABLE", text::kPortalPostFailed);
  if (job->future.wait_for(wait) != std::future_status::ready) {
    // A job not yet started is then skipped by RunPortalJob. One already running still fulfils its
    // promise, but its result is not read.
    job->answered.exchange(true);
    return WebFailureReply("PORTAL_TIMEOUT", text::kPortalTimeout);
  }
  return job->future.get();
}

void RunPortalJob(Job& job, const std::function<std::string(std::string_view, std::string)>& execute) {
  if (job.answered.load()) return;
  std::string reply;
  try {
    reply = execute(job.method, std::move(job.params));
  } catch (...) {
    reply = WebFailureReply("PORTAL_INVALID", text::kPortalInvalid);
  }
  // Set directly, without touching `answered`, so a job may be run only once.
  job.reply.set_value(std::move(reply));
}

void RunEditorJob(Job& job, const std::function<void(Job&)>& execute) {
  if (job.answered.load()) return;
  try {
    execute(job);
  } catch (...) {
    // The exception's own text is not reported.
    job.Deliver(EditorErrorReply(text::kEditorInvalid));
  }
}

}  // namespace zarvo::webwindows
