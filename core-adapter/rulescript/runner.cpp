/*
 * Takes a request through a size check, admission, the single run slot, the building of its text,
 * a probe of the interpreter and then a child process whose reply frame becomes a value or an
 * error text. One deadline, fixed before admission, is handed down to the probe and the
 * evaluation, so waiting for the slot uses up time the child would otherwise have. The mutex
 * guards the counters and the kept probe outcome; it is released while a child runs, which lets
 * other requests be queued or refused meanwhile.
 */
#include "core-adapter/rulescript/runner.h"

#include "core-adapter/rulescript/frame.h"
#include "core-adapter/rulescript/script.h"
#include "engine/common/text/unicode.h"
#include "platform/child.h"

namespace zarvo::coreadapter::rulescript {

namespace {
// The child's reply: a frame around at most 2 MiB of text, read with room
// for its header and one byte more (an oversized reply fails whole).
constexpr size_t kMaxReply = kMaxOutput + 64;
}  // namespace

Runner::Runner(ChildProgram program, std::chrono::milliseconds budget)
    : program_(std::move(program)), budget_(budget) {}

template <class T, class F>
Result<T> Runner::withBudget(F&& work) {
  const Clock::time_point deadline = Clock::now() + budget_;
  std::unique_lock lock(mu_);
  if (admitted_ >= kMaxAdmitted) return Fail(Error("分流脚本队列已满，请稍后重试"));
  ++admitted_;
  // Gives the place back on each way out from here: a wait that timed out leaves with the lock
  // held and no slot, finished work leaves with the lock released and the slot taken. It is
  // declared after lock and so destroyed before it.
  struct Place {
    Runner& r;
    std::unique_lock<std::mutex>& lock;
    bool slot = false;
    ~Place() {
      if (!lock.owns_lock()) lock.lock();
      if (slot) r.running_ = false;
      --r.admitted_;
      lock.unlock();
      r.freed_.notify_all();
    }
  } place{*this, lock};
  if (!freed_.wait_until(lock, deadline, [this] { return !running_; }))
    return Fail(Error("等待分流脚本执行超时或已取消"));
  running_ = true;
  place.slot = true;
  lock.unlock();
  Result<T> out = work(deadline);
  // A result that arrives too late is dropped, even a good one.
  if (Clock::now() >= deadline) return Fail(Error("分流脚本执行超时或已取消"));
  return out;
}

size_t Runner::Admitted() {
  std::lock_guard lock(mu_);
  return admitted_;
}

// Runs inside the slot, so two probes never overlap; mu_ can be taken here because withBudget
// unlocked it before calling the work. A kept outcome, good or bad, holds for the Runner's life.
Result<void> Runner::interpreter(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (interpreter_error_) return Fail(*interpreter_error_);
    if (interpreter_checked_) return {};
  }
  auto probe = evaluate(kProbe, "", deadline);
  std::lock_guard lock(mu_);
  if (probe && !probe->failed) {
    interpreter_checked_ = true;
    return {};
  }
  Error err = probe ? Error(probe->text) : probe.error();
  // A probe that ran out of time says nothing about the next one.
  if (Clock::now() < deadline) interpreter_error_ = err;
  return Fail(std::move(err));
}

Result<Runner::Evaluated> Runner::evaluate(char kind, std::string_view text, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Fail(Error("分流脚本执行超时或已取消"));
  std::string input(1, kind);
  input += text;
  auto done = platform::RunChild(program_.path, program_.args, input, left, kMaxReply + 1, &program_.env);
  if (!done) return Fail(std::move(done.error()));
  if (!done->started) return Fail(Error("无法创建脚本运行时"));
  if (done->timed_out) return Fail(Error("分流脚本执行超时或已取消"));
  auto frame = decodeFrame(done->output);
  if (!frame) {
    if (done->output.size() > kMaxReply) return Evaluated{"脚本输出超过 2 MiB 上限", true};
    return Evaluated{"脚本运行时已退出", true};
  }
  switch (frame->kind) {
    case 'V':
      // A text of 2,097,200 bytes makes a frame of 2,097,213, still within kMaxReply (2,097,216),
      // so the frame decodes and the exact limit has to be applied here.
      if (frame->text.size() > kMaxOutput) return Evaluated{"脚本输出超过 2 MiB 上限", true};
      if (!text::ValidUTF8(frame->text)) return Evaluated{"脚本输出不是有效文本", true};
      return Evaluated{std::move(frame->text), false};
    case 'X':
      return Evaluated{exceptionText(frame->text) + (kind == kSyntax ? exceptionText(frame->location) : ""),
                       true};
    default:
      return Evaluated{exceptionText(frame->text), true};
  }
}

Result<void> Runner::CheckSyntax(std::string_view payload) {
  if (payload.size() > kMaxSyntaxPayload) return Fail(Error("脚本源码过长"));
  return withBudget<void>([&](Clock::time_point deadline) -> Result<void> {
    auto source = syntaxSource(payload);
    if (!source) return Fail(std::move(source.error()));
    if (auto r = interpreter(deadline); !r) return Fail(std::move(r.error()));
    auto out = evaluate(kSyntax, *source, deadline);
    if (!out) return Fail(std::move(out.error()));
    if (out->failed) return Fail(Error(out->text));
    return {};
  });
}

Result<std::string> Runner::Run(std::string_view payload) {
  if (payload.size() > kMaxRunPayload) return Fail(Error("分流脚本请求超过 4 MiB 上限"));
  return withBudget<std::string>([&](Clock::time_point deadline) -> Result<std::string> {
    auto text = routingScriptText(payload);
    if (!text) return Fail(std::move(text.error()));
    // Failures of the interpreter or the script get this prefix; those of routingScriptText and
    // checkedResult go out as they are.
    if (auto r = interpreter(deadline); !r) return Fail(Error("分流脚本执行失败：" + r.error().Text()));
    auto out = evaluate(kRun, *text, deadline);
    if (!out) return Fail(Error("分流脚本执行失败：" + out.error().Text()));
    if (out->failed) return Fail(Error("分流脚本执行失败：" + out->text));
    return checkedResult(out->text);
  });
}

}  // namespace zarvo::coreadapter::rulescript
