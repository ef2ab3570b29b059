#include "core-adapter/rulescript/child.h"

#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core-adapter/rulescript/frame.h"
#include "core-adapter/rulescript/script.h"
#include "engine/common/text/unicode.h"
#include "platform/memory.h"

namespace zarvo::coreadapter::rulescript {

namespace {

// The engine's own limits: its collected heap and the native stack that
// the parser, JSON and the interpreter's native recursion may use. The
// engine's start compiles its self-hosted code, which alone needs more
// than 64 KiB of stack (measured: 65,536 fails, 98,304 starts and carries
// a 15,000-rule result); 128 KiB leaves room. Instrumented frames are
// several times larger.
constexpr uint32_t kHeapBytes = 16 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackBytes = 4 * 131'072;
#else
constexpr size_t kStackBytes = 131'072;
#endif
// What the whole child may allocate (plain builds: the sanitizers reserve
// shadow memory of their own): the 16 MiB heap, a 4 MiB request quoted
// and parsed, and the engine's own tables fit well within it.
constexpr uint64_t kDataBytes = 256ull * 1024 * 1024;
// The largest request: a 4 MiB payload grows when quoted once more.
constexpr size_t kMaxRequest = 24 * 1024 * 1024;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The script's clock reads the epoch.
double NoTime(double, JSContext*) { return 0; }

Frame Fixed(const char* text) { return Frame{'F', text, ""}; }

int Answer(const Frame& f) {
  const std::string out = encodeFrame(f);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// A value as UTF-8 text; nothing when the conversion throws.
bool ToText(JSContext* cx, JS::HandleValue v, std::string& out) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) return false;
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  if (!chars) return false;
  out = chars.get();
  return true;
}

// The answer to a pending exception (or to an uncatchable end).
Frame Exception(JSContext* cx, bool syntax) {
  if (!JS_IsExceptionPending(cx)) return Fixed("脚本运行时已退出");
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return Fixed("无法读取脚本结果");
  Frame f{'X', "", ""};
  if (syntax) {
    // A compile error has no stack: its place is the report's.
    JS::ErrorReportBuilder report(cx);
    if (report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects) && report.report() &&
        report.report()->filename && std::string_view(report.report()->filename) == "routing.js")
      f.location = "（routing.js:" + std::to_string(report.report()->lineno) + ":" +
                   std::to_string(report.report()->column + 1) + "）";
  }
  std::string text;
  if (!ToText(cx, stack.exception(), text)) {
    JS_ClearPendingException(cx);
    return Fixed("无法读取脚本结果");
  }
  if (text.size() > kMaxOutput) return Fixed("脚本输出超过 2 MiB 上限");
  f.text = std::move(text);
  return f;
}

Frame Evaluate(JSContext* cx, char kind, std::string_view source) {
  JS::RealmOptions options;
  options.creationOptions().setSharedMemoryAndAtomicsEnabled(false).setDefineSharedArrayBufferConstructor(
      false);
  JS::RootedObject global(cx,
                          JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return Fixed("无法创建脚本上下文");
  JSAutoRealm realm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) return Fixed("无法创建脚本上下文");
  if (kind == kProbe) return Frame{'V', "", ""};

  JS::CompileOptions compile(cx);
  compile.setFileAndLine("routing.js", 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
    return Fixed("无法载入脚本");
  if (kind == kSyntax) {
    JS::RootedScript script(cx, JS::Compile(cx, compile, text));
    if (!script) return Exception(cx, true);
    return Frame{'V', "", ""};
  }
  JS::RootedValue result(cx);
  if (!JS::Evaluate(cx, compile, text, &result)) return Exception(cx, false);
  std::string out;
  if (!ToText(cx, result, out)) {
    JS_ClearPendingException(cx);
    return Fixed("无法读取脚本结果");
  }
  if (out.size() > kMaxOutput) return Fixed("脚本输出超过 2 MiB 上限");
  if (!text::ValidUTF8(out)) return Fixed("脚本输出不是有效文本");
  return Frame{'V', std::move(out), ""};
}

// A context bounded as the Part's instance: its heap, stack quota, no
// JIT or WebAssembly, the clock at the epoch, promise jobs never run.
JSContext* NewBoundedContext() {
  JSContext* cx = JS_NewContext(kHeapBytes);
  if (!cx) return nullptr;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, kHeapBytes);
  JS_SetNativeStackQuota(cx, kStackBytes);
  JS::ContextOptionsRef(cx).setWasm(false).setAsmJS(false);
  JS::SetReduceMicrosecondTimePrecisionCallback(NoTime);
  if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    return nullptr;
  }
  return cx;
}

}  // namespace

int RunScriptChild() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (auto r = platform::LimitDataSize(kDataBytes); !r) return Answer(Fixed("无法创建脚本运行时"));
#endif
  std::string request;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) {
    request.append(buf, n);
    if (request.size() > kMaxRequest) return Answer(Fixed("脚本输入超过内存上限"));
  }
  if (request.empty()) return Answer(Fixed("无法载入脚本"));
  // Interpreter only: no code is generated, so no WebAssembly either.
  JS::DisableJitBackend();
  if (!JS_Init()) return Answer(Fixed("无法创建脚本运行时"));
  JSContext* cx = NewBoundedContext();
  if (!cx) return Answer(Fixed("无法创建脚本运行时"));
  return Answer(Evaluate(cx, request.front(), std::string_view(request).substr(1)));
  // The process ends now: nothing is torn down.
}

std::string EvaluateInThisProcess(std::string_view request) {
  // The engine is started once for the process and shut down at its end,
  // after the last context is gone.
  static const bool ready = [] {
    JS::DisableJitBackend();
    if (!JS_Init()) return false;
    std::atexit([] { JS_ShutDown(); });
    return true;
  }();
  if (!ready) return encodeFrame(Fixed("无法创建脚本运行时"));
  if (request.empty()) return encodeFrame(Fixed("无法载入脚本"));
  JSContext* cx = NewBoundedContext();
  if (!cx) return encodeFrame(Fixed("无法创建脚本运行时"));
  std::string out = encodeFrame(Evaluate(cx, request.front(), request.substr(1)));
  JS_DestroyContext(cx);
  return out;
}

}  // namespace zarvo::coreadapter::rulescript
