// web_probe.exe <scratch folder>: the Windows forms of the web windows
// under Wine. The system's parts run for real (CryptoAPI's digest,
// IdnToAscii, the data folder's checks, the folder identity, the main
// window, its subclasses, the host windows and the jobs' posts from worker
// threads); WebView2 does not exist there, so a stand-in runtime plays the
// browser: it records what the forms ask of it and raises the events a
// test asks for, later on the UI thread as the runtime does. Prints one
// line per row ("ok ..." or "FAIL ...") and exits with the failure count.
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apps/windows/envelope.h"
#include "apps/windows/web/win32/com_win32.h"
#include "apps/windows/web/win32/web_win32.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

// The engine's text helpers that the URL and address parsers and the UTF
// conversions call (error texts, port numbers, UTF-8 runes). Their own
// files classify characters through ICU, which has no Windows build here.
namespace zarvo::text {
// Decodes the first rune of `s` and returns it with the bytes it used. An empty view gives
// kRuneError with length 0, and a malformed start gives kRuneError with length 1, so a loop that
// advances by the length still moves on past bad bytes.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {lead, 1};
  // The lead byte gives the sequence length. 0 marks a stray continuation byte (0x80 to 0xBF),
  // which cannot start a rune.
  int n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < static_cast<size_t>(n)) return {kRuneError, 1};
  // Keeps only the payload bits of the lead byte: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For "ü" (C3 BC) this gives 3, and the loop then makes 3 << 6 | 0x3C = 0xFC.
  char32_t r = lead & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = r << 6 | (b & 0x3F);
  }
  // The smallest rune that needs n bytes, indexed by n. A lower value means an overlong form, such
  // as C0 80 for 0, and is refused. Indexes 0 and 1 are fillers, since n is at least 2 here.
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kShortest[n] || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}
// Appends `r` as UTF-8, the reverse of DecodeRune. Surrogates and values past kMaxRune are written
// as kRuneError, so the output stays valid UTF-8.
void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  int n = r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
  if (n == 1) {
    out += static_cast<char>(r);
    return;
  }
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  // The lead byte carries the top bits and the loop adds six bits per byte, highest first. 0xFC
  // has n = 2: 0xC0 | 3 = C3, then 0x80 | 0x3C = BC.
  out += static_cast<char>(kLead[n] | (r >> (6 * (n - 1))));
  for (int i = n - 2; i >= 0; --i) out += static_cast<char>(0x80 | ((r >> (6 * i)) & 0x3F));
}
// Wraps the text in quotes for the error messages below; quotes or control characters inside it
// are not escaped.
std::string Quote(std::string_view s) {
  std::string out(1, '"');
  out.append(s);
  out += '"';
  return out;
}
// Parses the whole of `s` or fails: trailing characters, a sign and leading spaces are all
// refused. `base` goes straight to from_chars, so it must lie between 2 and 36.
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The bit_size test comes first because shifting a 64-bit value by 64 is undefined. With
  // bit_size 16, 65535 >> 16 is 0 and passes, while 65536 >> 16 is 1 and is refused, with the same
  // error text as bad syntax.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || (bit_size < 64 && v >> bit_size))
    return std::unexpected(Error("strconv.ParseUint: parsing " + Quote(s) + ": invalid syntax"));
  return v;
}
// Reads a decimal number with from_chars, which takes a leading minus but no plus. As in
// ParseUint, the whole view must be used up, and a value outside int64_t gives the same error as
// bad syntax.
Result<int64_t> Atoi(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return std::unexpected(Error("strconv.Atoi: parsing " + Quote(s) + ": invalid syntax"));
  return v;
}
}  // namespace zarvo::text

namespace fs = std::filesystem;
using namespace zarvo::webwindows;
using namespace zarvo::webwindows::win32;
using nlohmann::json;

namespace {

// Counted by Expect and returned by wmain as the exit code. Only the UI thread touches it, so it
// needs no lock.
int failures = 0;

// A failed row is printed and counted but does not stop the run, so later rows must cope with the
// state that a failed one leaves behind.
void Expect(const std::string& name, bool ok, const std::string& detail = "") {
  if (ok) {
    std::printf("ok   %s\n", name.c_str());
  } else {
    std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    ++failures;
  }
  // Flushed after each row, so the rows already printed survive if a later one crashes or hangs
  // the process.
  std::fflush(stdout);
}
void ExpectEq(const std::string& name, const std::string& want, const std::string& got) {
  Expect(name, want == got, "expected [" + want + "], got [" + got + "]");
}

// Copies a string for a COM getter. The WebView2 convention is that the caller frees such strings
// with CoTaskMemFree, so they must come from CoTaskMemAlloc. The extra element holds the
// terminating null.
LPWSTR Alloc(std::wstring_view s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = L'\0';
  return out;
}

// Objects of the stand-in live as long as the runtime: counting is moot.
template <class I>
struct StandIn : I {
  // Filled by the constructors of the derived types. If it is left empty, QueryInterface answers
  // only for IUnknown.
  std::vector<GUID> also;  // the interface versions it answers
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    for (const GUID& g : also)
      if (IsEqualIID(riid, g)) {
        *out = this;
        return S_OK;
      }
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Constant counts: Release never deletes, because these objects are members of Runtime or locals
  // of the code that raises an event. A pointer kept beyond that lifetime would dangle whatever
  // references were taken.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// Records each setting under a readable key. The setters use the comma operator: they store the
// value, then return S_OK.
struct Settings : StandIn<wv2::ICoreWebView2Settings2> {
  // A setter that was never called leaves no entry, and reading that key with [] then adds one
  // holding FALSE. Use count() where "never set" must differ from "set to FALSE".
  std::map<std::string, BOOL> flags;
  std::wstring user_agent;
  Settings() { also = {wv2::ICoreWebView2Settings2::iid}; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return flags["web messages"] = v, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return flags["dialogs"] = v, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return flags["dev tools"] = v, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return flags["menus"] = v, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return flags["host objects"] = v, S_OK; }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) override { return user_agent = v, S_OK; }
};

struct Profile : StandIn<wv2::ICoreWebView2Profile> {
  // Stays -1 until the form asks for a colour scheme.
  int scheme = -1;
  HRESULT STDMETHODCALLTYPE put_PreferredColorScheme(wv2::PreferredColorScheme v) override { return scheme = v, S_OK; }
};

// Argument object of one navigation start. `cancel` begins as FALSE, so the navigation goes on
// unless the handler calls put_Cancel, and View::Starting turns the flag into its result.
struct StartingArgs : StandIn<wv2::ICoreWebView2NavigationStartingEventArgs> {
  std::wstring uri;
  UINT64 id = 0;
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return *out = Alloc(uri), S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return cancel = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return *out = id, S_OK; }
};
// Carries the outcome of one navigation. The id ties it to the start event with the same id, so
// several navigations can overlap.
struct CompletedArgs : StandIn<wv2::ICoreWebView2NavigationCompletedEventArgs> {
  BOOL success = TRUE;
  int status = 0;
  UINT64 id = 0;
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return *out = success, S_OK; }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* out) override { return *out = status, S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return *out = id, S_OK; }
};
// `source` is the address of the page that sent the message. `message` must already be JSON text,
// because get_WebMessageAsJson hands it out unchanged.
struct MessageArgs : StandIn<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
  std::wstring source, message;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return *out = Alloc(source), S_OK; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return *out = Alloc(message), S_OK; }
};
// The address can be read and written: a handler redirects a request by putting another one here.
struct Request : StandIn<wv2::ICoreWebView2WebResourceRequest> {
  std::wstring uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return *out = Alloc(uri), S_OK; }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR v) override { return uri = v, S_OK; }
};
// Hands out the address of its own `request` member, so what the handler writes through the
// interface can be read from `request.uri` once Invoke returns.
struct RequestedArgs : StandIn<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
  Request request;
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** out) override {
    return *out = &request, S_OK;
  }
};
struct Operation : StandIn<wv2::ICoreWebView2DownloadOperation> {
  std::wstring uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return *out = Alloc(uri), S_OK; }
};
// Records whether the handler cancelled the download or marked it as handled. The result path is a
// fixed made-up value, and nothing is written there.
struct DownloadArgs : StandIn<wv2::ICoreWebView2DownloadStartingEventArgs> {
  Operation operation;
  BOOL cancel = FALSE, handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(wv2::ICoreWebView2DownloadOperation** out) override {
    return *out = &operation, S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return cancel = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override { return *out = Alloc(L"C:\\dl\\client.zip"), S_OK; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return handled = v, S_OK; }
};
struct CertificateArgs : StandIn<wv2::ICoreWebView2ServerCertificateErrorDetectedEventArgs> {
  // -1 means that the handler gave no answer, which lets a row tell silence from a chosen action.
  int action = -1;
  HRESULT STDMETHODCALLTYPE put_Action(wv2::CertificateErrorAction v) override { return action = v, S_OK; }
};

// The browser: what it was asked, and its events raised on request.
struct View : StandIn<wv2::ICoreWebView2_14> {
  Settings settings;
  Profile profile;
  // `scripts` holds both the scripts for new documents and those passed to ExecuteScript, in the
  // order of the calls.
  std::vector<std::wstring> navigations, posts, scripts, filters;
  std::wstring mapped_host, mapped_folder;
  int mapped_kind = -1;
  // One handler per event: adding a second replaces the first. The event tokens are not filled in.
  // A row may raise an event only after the form has added the matching handler.
  Com<wv2::NavigationStartingHandler> starting;
  Com<wv2::NavigationCompletedHandler> completed;
  Com<wv2::WebMessageReceivedHandler> message;
  Com<wv2::ProcessFailedHandler> failed;
  Com<wv2::NewWindowRequestedHandler> new_window;
  Com<wv2::WebResourceRequestedHandler> requested;
  Com<wv2::DownloadStartingHandler> download;
  Com<wv2::ServerCertificateErrorDetectedHandler> certificate;
  // The queue of the owning Runtime, set by its constructor. AddScriptToExecuteOnDocumentCreated
  // uses it without a null check, so a View cannot serve on its own.
  std::deque<std::function<void()>>* later = nullptr;
  // Incremented before use, so the first navigation has id 1 and 0 is never a real id.
  UINT64 next_id = 0;

  // Versions 5 to 12 are not listed, so a form that queries for one of them gets E_NOINTERFACE.
  View() { also = {wv2::ICoreWebView2_2::iid, wv2::ICoreWebView2_3::iid, wv2::ICoreWebView2_4::iid,
                   wv2::ICoreWebView2_13::iid, wv2::ICoreWebView2_14::iid}; }
  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** out) override { return *out = &settings, S_OK; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override { return navigations.emplace_back(uri), S_OK; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv2::NavigationStartingHandler* h, wv2::EventToken*) override {
    return starting = Com<wv2::NavigationStartingHandler>::Share(h), S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(wv2::NavigationCompletedHandler* h, wv2::EventToken*) override {
    return completed = Com<wv2::NavigationCompletedHandler>::Share(h), S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv2::WebMessageReceivedHandler* h, wv2::EventToken*) override {
    return message = Com<wv2::WebMessageReceivedHandler>::Share(h), S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv2::ProcessFailedHandler* h, wv2::EventToken*) override {
    return failed = Com<wv2::ProcessFailedHandler>::Share(h), S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv2::NewWindowRequestedHandler* h, wv2::EventToken*) override {
    return new_window = Com<wv2::NewWindowRequestedHandler>::Share(h), S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv2::WebResourceRequestedHandler* h, wv2::EventToken*) override {
    return requested = Com<wv2::WebResourceRequestedHandler>::Share(h), S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(wv2::DownloadStartingHandler* h, wv2::EventToken*) override {
    return download = Com<wv2::DownloadStartingHandler>::Share(h), S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ServerCertificateErrorDetected(wv2::ServerCertificateErrorDetectedHandler* h,
                                                               wv2::EventToken*) override {
    return certificate = Com<wv2::ServerCertificateErrorDetectedHandler>::Share(h), S_OK;
  }
  // This event and the next two are accepted so that the form's setup succeeds, but their handlers
  // are dropped and never called.
  HRESULT STDMETHODCALLTYPE add_SourceChanged(wv2::SourceChangedHandler*, wv2::EventToken*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(wv2::DocumentTitleChangedHandler*, wv2::EventToken*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(wv2::WebResourceResponseReceivedHandler*,
                                                            wv2::EventToken*) override {
    return S_OK;
  }
  // The completion is queued and not called from inside this method, so the form's own code
  // returns first. PumpUntil later runs it on the UI thread with the script id "1".
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                wv2::AddScriptCompletedHandler* h) override {
    scripts.emplace_back(script);
    auto done = Com<wv2::AddScriptCompletedHandler>::Share(h);
    later->push_back([done] { done->Invoke(S_OK, L"1"); });
    return S_OK;
  }
  // The script is only recorded. The completion handler is never called, so nothing may wait for a
  // result.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, wv2::ExecuteScriptCompletedHandler*) override {
    return scripts.emplace_back(script), S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override { return posts.emplace_back(text), S_OK; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override { return *out = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override { return *out = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR host, LPCWSTR folder,
                                                              wv2::HostResourceAccessKind kind) override {
    mapped_host = host;
    mapped_folder = folder;
    mapped_kind = kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR filter, wv2::WebResourceContext) override {
    return filters.emplace_back(filter), S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Profile(wv2::ICoreWebView2Profile** out) override { return *out = &profile, S_OK; }

  // Events, raised as the runtime would.
  bool Starting(std::wstring uri, UINT64* id = nullptr) {
    StartingArgs a;
    // The event is raised straight away in the caller's thread, and `id` returns the number needed
    // to complete this navigation later. The result is true if the handler let it go on.
    a.uri = std::move(uri);
    a.id = ++next_id;
    if (id) *id = a.id;
    starting->Invoke(this, &a);
    return a.cancel == FALSE;
  }
  void Completed(UINT64 id, bool success, int status = 0) {
    CompletedArgs a;
    a.id = id;
    a.success = success ? TRUE : FALSE;
    a.status = status;
    completed->Invoke(this, &a);
  }
  void Message(std::wstring source, std::string text) {
    MessageArgs a;
    a.source = std::move(source);
    a.message = Wide(text);
    message->Invoke(this, &a);
  }
};

// Records where the view was placed, whether it is shown and whether it was closed. Close only
// sets a flag; the objects stay alive so that rows can look at them afterwards.
struct Controller : StandIn<wv2::ICoreWebView2Controller2> {
  View* view = nullptr;
  RECT bounds{};
  BOOL visible = FALSE;
  bool closed = false;
  wv2::Color background{0, 0, 0, 0};
  Controller() { also = {wv2::ICoreWebView2Controller2::iid}; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override { return visible = v, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override { return bounds = r, S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override { return closed = true, S_OK; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** out) override { return *out = view, S_OK; }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv2::Color c) override { return background = c, S_OK; }
};

// Creates controllers as the runtime does: the request returns at once and the controller arrives
// through the queue.
struct Environment : StandIn<wv2::ICoreWebView2Environment7> {
  Controller* controller = nullptr;
  std::deque<std::function<void()>>* later = nullptr;
  std::wstring used_folder;
  // The host window passed by the form. It stays null if no controller was ever asked for, which
  // PortalRows uses as proof that no browser was made.
  HWND parent = nullptr;
  Environment() { also = {wv2::ICoreWebView2Environment7::iid}; }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND p, wv2::ControllerCompletedHandler* h) override {
    parent = p;
    auto done = Com<wv2::ControllerCompletedHandler>::Share(h);
    Controller* c = controller;
    later->push_back([done, c] { done->Invoke(S_OK, c); });
    return S_OK;
  }
  // Reports the folder that is really in use, which Factory can make differ from the requested
  // one.
  HRESULT STDMETHODCALLTYPE get_UserDataFolder(LPWSTR* out) override { return *out = Alloc(used_folder), S_OK; }
};

// One browser's stand-in runtime (a fresh one per window opened).
struct Runtime {
  std::deque<std::function<void()>> later;
  View view;
  Controller controller;
  Environment environment;
  std::wstring data_folder;
  bool fail_at_once = false, report_other_folder = false;
  // Wires the parts to each other by address, so a Runtime must not be copied or moved. The rows
  // hold it in a unique_ptr, whose own move leaves these addresses valid.
  Runtime() {
    view.later = &later;
    controller.view = &view;
    environment.controller = &controller;
    environment.later = &later;
  }
  // Returns the function that the forms call to start a browser. It captures this Runtime, which
  // must therefore live until the queued completion has run or been dropped.
  CreateEnvironment Factory() {
    return [this](const wchar_t* folder, wv2::EnvironmentCompletedHandler* h) -> HRESULT {
      // A failure at once: the HRESULT is the only answer, and the completion handler is not
      // called.
      if (fail_at_once) return E_FAIL;
      data_folder = folder;
      // `data_folder` keeps what the form asked for, while the environment may claim another
      // folder. A form can notice the difference only by asking the environment.
      environment.used_folder = report_other_folder ? data_folder + L"-elsewhere" : data_folder;
      auto done = Com<wv2::EnvironmentCompletedHandler>::Share(h);
      later.push_back([this, done] { done->Invoke(S_OK, &environment); });
      return S_OK;
    };
  }
};

// Runs the UI thread's messages and the runtime's callbacks until `done`
// holds (the 10 s limit guards a hung run; it is never the verdict).
bool PumpUntil(std::deque<std::function<void()>>& later, const std::function<bool()>& done) {
  ULONGLONG until = GetTickCount64() + 10000;
  while (!done()) {
    if (GetTickCount64() > until) return false;
    MSG msg;
    bool any = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      any = true;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!later.empty()) {
      // Taken off the queue before it runs, because the callback may push further callbacks onto
      // the same deque.
      auto f = std::move(later.front());
      later.pop_front();
      f();
      continue;
    }
    // `done` may turn true through a worker's flag, which sends no message to this thread. The
    // wait is therefore cut off after 20 ms and the flag is looked at again.
    if (!any && !done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// An invoke call on a worker thread, as the bridge makes it.
struct Call {
  std::thread worker;
  std::atomic<bool> finished{false};
  std::string reply;
  Call(std::function<std::string()> invoke) {
    // Started in the constructor's body and not in an initialiser: `worker` is declared before
    // `finished` and `reply`, and the thread must not touch them before they exist.
    worker = std::thread([this, invoke] {
      reply = invoke();
      // Set after `reply` is written. A reader that has seen `finished` as true may read `reply`
      // without a lock.
      finished = true;
    });
  }
  ~Call() {
    // Destroying a joinable std::thread ends the process, so the worker is joined even when a row
    // has given up waiting for it.
    if (worker.joinable()) worker.join();
  }
};

// Shortens a reply to "ok" or to "CODE message", so one comparison covers both the code and the
// text. Parsing is told not to throw, and a reply that is not JSON comes back as a text that
// matches no expected value.
std::string MessageOf(const std::string& reply) {
  auto j = json::parse(reply, nullptr, false);
  if (j.is_discarded()) return "not json: " + reply;
  return j["ok"] == true ? "ok" : j["error"]["code"].get<std::string>() + " " + j["error"]["message"].get<std::string>();
}

std::string WindowClass(HWND w) {
  wchar_t name[64] = {};
  GetClassNameW(w, name, 64);
  return Narrow(name);
}

HWND MakeMainWindow(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = instance;
  wc.lpszClassName = L"ZarvoWebProbeMain";
  // This function runs once for the editor and once for the portal. The second registration fails
  // because the class already exists, and the result is ignored since the first one still serves.
  RegisterClassExW(&wc);
  return CreateWindowExW(0, L"ZarvoWebProbeMain", L"probe", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 900, 700,
                         nullptr, nullptr, instance, nullptr);
}

void SystemRows(const fs::path& scratch) {
  // A pinned value: the digest names the account's folder below "portal", so a change in how it is
  // made would send an existing account to a new, empty folder.
  ExpectEq("CryptoAPI digest of the folder name", "88b06c14c56b4b5212cf489a29d199f6cc48779d3b2a62b0710cd85943453471",
           ProfileFolderHash("p1", "https://example.com/user"));
  Win32UriPlatform uri;
  // Returns either the normalised address or the error code carried by the exception, so accepted
  // and refused inputs go through the same ExpectEq.
  auto normal = [&](const std::string& in, UrlForm form) {
    try {
      return NormalizePortalUrl(uri, in, form).normalized;
    } catch (const zarvo::desktop::HostError& e) {
      return std::string(e.what());
    }
  };
  ExpectEq("IdnToAscii: upper-case international host", "https://xn--bcher-kva.example/x",
           normal("https://BÜCHER.example/x", UrlForm::kPlain));
  // The base form also drops the default port 443 and the trailing slash, and puts the host in
  // lower case before its conversion.
  ExpectEq("IdnToAscii: base form", "https://xn--bcher-kva.example/user",
           normal("https://bücher.EXAMPLE:443/user/", UrlForm::kBase));
  ExpectEq("IdnToAscii: an empty label is refused", "PORTAL_HOST_INVALID", normal("https://a..b/", UrlForm::kPlain));

  fs::path config = scratch / "config";
  fs::path folder = PortalDataFolder(config, "p1", "https://example.com/user");
  Expect("data folder made", fs::is_directory(folder) && folder == config / "portal" / ProfileFolderHash("p1", "https://example.com/user"));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next call. The following row shows that a second call keeps what is already in the folder.
  std::ofstream(folder / "Cookies") << "kept";
  Expect("data folder reused", PortalDataFolder(config, "p1", "https://example.com/user") == folder &&
                                   fs::exists(folder / "Cookies"));
  // The script made linked/portal a Unix link, which Wine shows as a
  // reparse point.
  std::string code;
  // `code` stays empty if nothing is thrown, so the row below fails in that case too.
  try {
    PortalDataFolder(scratch / "linked", "p1", "https://example.com/user");
  } catch (const zarvo::desktop::HostError& e) {
    code = e.what();
  }
  ExpectEq("a linked portal folder is refused", "PORTAL_DIRECTORY_INVALID", code);
  Expect("nothing was made through the link", fs::is_empty(scratch / "linked" / "elsewhere"));

  std::wstring upper = folder.wstring();
  // The upper-case copy with a trailing separator differs from `folder` as text, so only a
  // comparison of the file objects themselves can call the two equal.
  for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
  Expect("same folder by identity (other case, trailing separator)",
         SameFileObject(folder, fs::path(upper + L"\\")) == std::optional<bool>(true));
  // The result has three states: true, false, and no value when one of the two cannot be looked
  // up. The next row covers the last, so callers must not read "no value" as "different".
  Expect("another folder differs", SameFileObject(folder, config / "portal") == std::optional<bool>(false));
  Expect("a missing folder has no identity", !SameFileObject(folder, config / "missing").has_value());
}

// Takes one EditorWindow through opening, a crash of the browser process, a runtime that will not
// start and the loss of the main window. The blocks build on each other, so their order matters.
void EditorRows(HINSTANCE instance, const fs::path& scratch) {
  // Atomic because worker threads use this handle through Win32JobPost while the UI thread owns
  // the window.
  std::atomic<HWND> main{MakeMainWindow(instance)};
  ShowWindow(main.load(), SW_SHOW);
  fs::path root = scratch / "root";
  fs::create_directories(root / "resources" / "editor");
  std::ofstream(root / "resources" / "editor" / "index.html") << "<html></html>";
  auto runtime = std::make_unique<Runtime>();
  WebContext context;
  context.main_window = &main;
  context.instance = instance;
  context.config_folder = [&] { return scratch / "config"; };
  context.install_root = root;
  // Captures the `runtime` pointer by reference, so putting another Runtime into it gives the next
  // open a new browser while the window object stays the same.
  context.create_environment = [&](const wchar_t* folder, wv2::EnvironmentCompletedHandler* h) {
    return runtime->Factory()(folder, h);
  };
  EditorWindow window(context);
  // The subclass keeps a raw pointer to `window`. The main window is destroyed at the end of this
  // function, before `window` goes out of scope, so the pointer does not outlive its target.
  SetWindowSubclass(main.load(), EditorSubclassProc, kEditorSubclassId, reinterpret_cast<DWORD_PTR>(&window));
  Win32JobPost post(main);
  // Builds the work for a Call. The parameters are turned into text here, on the UI thread, so the
  // worker shares no json object with the test.
  auto invoke = [&](const char* method, json params) {
    return [&post, method, text = params.dump()] { return InvokeEditorJob(post, method, text, std::chrono::seconds(10)); };
  };
  json open{{"session", "s1"}, {"content", "a: 1"}, {"dark", false}, {"readOnly", false},
            {"rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}}};
  const std::wstring page = Wide(kEditorVirtualHostPageAddress);

  {
    // This call stays unanswered until the page has replied further down, so the rows in between
    // look at an open that is still in progress.
    Call call(invoke("editor.open", open));
    Expect("editor: the page is navigated to",
           PumpUntil(runtime->later, [&] { return !runtime->view.navigations.empty(); }));
    ExpectEq("editor: its address", Narrow(page), Narrow(runtime->view.navigations.empty() ? L"" : runtime->view.navigations[0]));
    ExpectEq("editor: user data folder", (scratch / "config" / "editor-webview").string(), Narrow(runtime->data_folder));
    ExpectEq("editor: virtual host mapping", "editor.invalid " + (root / "resources" / "editor").string() + " 2",
             Narrow(runtime->view.mapped_host) + " " + Narrow(runtime->view.mapped_folder) + " " +
                 std::to_string(runtime->view.mapped_kind));
    auto& f = runtime->view.settings.flags;
    Expect("editor: settings", f["host objects"] == FALSE && f["web messages"] == TRUE && f["dev tools"] == FALSE &&
                                   f["menus"] == FALSE && f["dialogs"] == FALSE);
    auto bg = runtime->controller.background;
    Expect("editor: light background", bg.a == 255 && bg.r == 255 && bg.g == 255 && bg.b == 255);
    HWND host = runtime->environment.parent;
    RECT r{};
    GetWindowRect(host, &r);
    // A RECT is passed as two points, which turns both corners from screen into client
    // coordinates. The requested x 10 with width 300 must give left 10 and right 310, and y 20
    // with height 200 must give bottom 220.
    MapWindowPoints(HWND_DESKTOP, main.load(), reinterpret_cast<POINT*>(&r), 2);
    Expect("editor: a STATIC child window at the rect",
           GetParent(host) == main.load() && WindowClass(host) == "Static" && r.left == 10 && r.top == 20 &&
               r.right == 310 && r.bottom == 220 && IsWindowVisible(host),
           WindowClass(host) + " " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
               std::to_string(r.right) + "," + std::to_string(r.bottom));
    // The view's bounds are relative to the host window, so they end at 300 and 200 without the
    // offset of 10 and 20.
    Expect("editor: the view fills it", runtime->controller.bounds.right == 300 && runtime->controller.bounds.bottom == 200 &&
                                            runtime->controller.visible == TRUE);
    UINT64 id = 0;
    Expect("editor: the page's own address goes on", runtime->view.Starting(page, &id));
    Expect("editor: another address is cancelled", !runtime->view.Starting(L"https://example.com/"));
    // The page's navigation has id 1 and the cancelled one id 2, which is id + 1. Its failure is
    // reported first and must not fail the open that waits for id 1.
    runtime->view.Completed(id + 1, false, wv2::kWebErrorOperationCanceled);
    runtime->view.Completed(id, true);
    // The source differs from the page's address only by "#x", and that is enough for the message
    // to be ignored.
    runtime->view.Message(L"https://editor.invalid/index.html#x", R"({"ready":true})");
    Expect("editor: another source sends nothing", runtime->view.posts.empty());
    runtime->view.Message(page, R"({"ready":true})");
    // The "null" fallback keeps a missing message from being read out of an empty vector; the row
    // then fails through is_object().
    json sent = json::parse(Narrow(runtime->view.posts.empty() ? L"null" : runtime->view.posts[0]));
    Expect("editor: the open message once ready", sent.is_object() && sent["op"] == "open" && sent["content"] == "a: 1");
    // The answer repeats the id from the open message, which is how a reply is matched to the
    // request that is waiting.
    runtime->view.Message(page, json{{"id", sent.is_object() ? sent.value("id", 0) : 0}, {"text", "a: 1"}}.dump());
    PumpUntil(runtime->later, [&] { return call.finished.load(); });
    ExpectEq("editor: open answered by the page", "ok", MessageOf(call.reply));
  }
  {
    Call read(invoke("editor.read", {{"session", "s1"}}));
    // Two posts means that the read request has reached the page. It is deliberately left without
    // an answer, so the process failure strikes while the call is waiting.
    PumpUntil(runtime->later, [&] { return runtime->view.posts.size() == 2; });
    // Read before the failure, so that the row below can check that this very window is gone.
    HWND host = runtime->environment.parent;
    runtime->view.failed->Invoke(&runtime->view, nullptr);
    PumpUntil(runtime->later, [&] { return read.finished.load(); });
    ExpectEq("editor: a failed browser process fails the read",
             "EDITOR_FAILED " + std::string(text::kEditorProcessGone), MessageOf(read.reply));
    Expect("editor: and closes the editor", runtime->controller.closed && !IsWindow(host));
  }
  {
    // This destroys the previous runtime. It has to come after the editor was closed, because the
    // form held pointers to that runtime's objects.
    runtime = std::make_unique<Runtime>();
    runtime->fail_at_once = true;
    Call again(invoke("editor.open", open));
    PumpUntil(runtime->later, [&] { return again.finished.load(); });
    ExpectEq("editor: a runtime that cannot start", "EDITOR_FAILED " + std::string(text::kEditorWebViewStartFailed),
             MessageOf(again.reply));
  }
  DestroyWindow(main.load());
  Call late(invoke("editor.read", {{"session", "s1"}}));
  // Joined without pumping: with no main window the call must come back by itself and not wait for
  // the UI thread.
  late.worker.join();
  ExpectEq("editor: after the main window is gone", "EDITOR_FAILED " + std::string(text::kEditorNoWindow),
           MessageOf(late.reply));
}

// Takes one PortalWindow through an open, its browser events, a switch to dark, a second session
// and two refusals. It uses the same config folder as SystemRows, so the folder of account p1
// already exists here.
void PortalRows(HINSTANCE instance, const fs::path& scratch) {
  std::atomic<HWND> main{MakeMainWindow(instance)};
  ShowWindow(main.load(), SW_SHOW);
  Expect("portal: window class registered", RegisterPortalWindowClass(instance));
  auto runtime = std::make_unique<Runtime>();
  WebContext context;
  context.main_window = &main;
  context.instance = instance;
  context.config_folder = [&] { return scratch / "config"; };
  context.install_root = scratch / "root";
  context.create_environment = [&](const wchar_t* folder, wv2::EnvironmentCompletedHandler* h) {
    return runtime->Factory()(folder, h);
  };
  PortalWindow window(context);
  SetWindowSubclass(main.load(), PortalSubclassProc, kPortalSubclassId, reinterpret_cast<DWORD_PTR>(&window));
  Win32JobPost post(main);
  // Runs one invoke to its end while pumping, and returns a copy of the reply because the Call
  // dies with this scope. The queue is looked up on each use, so callbacks come from the runtime
  // that is current at that moment.
  auto call = [&](const char* method, json params) {
    Call c([&post, method, text = params.dump()] { return InvokePortalJob(post, method, text, std::chrono::seconds(10)); });
    PumpUntil(runtime->later, [&] { return c.finished.load(); });
    c.worker.join();
    return c.reply;
  };
  json open{{"session", "p"}, {"profileId", "p1"}, {"baseUrl", "https://example.com/user/"},
            {"url", "https://example.com/user/home"}, {"userAgent", "Zarvo-Test/1"},
            {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}};

  // Unlike the editor, the portal answers the open without waiting for a page, so the row after it
  // has to pump again until the first navigation appears.
  ExpectEq("portal: open", "ok", MessageOf(call("portal.open", open)));
  Expect("portal: the first navigation after the document script",
         PumpUntil(runtime->later, [&] { return !runtime->view.navigations.empty(); }));
  // The base was passed as ".../user/", yet the folder is hashed from ".../user": the base is
  // normalised first, so both spellings share one folder.
  fs::path folder = scratch / "config" / "portal" / ProfileFolderHash("p1", "https://example.com/user");
  ExpectEq("portal: the account's data folder", folder.string(), Narrow(runtime->data_folder));
  ExpectEq("portal: navigated to the address", "https://example.com/user/home",
           Narrow(runtime->view.navigations.empty() ? L"" : runtime->view.navigations[0]));
  HWND host = runtime->environment.parent;
  Expect("portal: its own host window", GetParent(host) == main.load() && WindowClass(host) == "ZarvoUserCenterPortal",
         WindowClass(host));
  auto& f = runtime->view.settings.flags;
  // count() makes sure that web messages were switched off explicitly and are not just absent from
  // the map.
  Expect("portal: no web messages, host objects or dev tools",
         f.count("web messages") && f["web messages"] == FALSE && f["host objects"] == FALSE && f["dev tools"] == FALSE);
  ExpectEq("portal: user agent", "Zarvo-Test/1", Narrow(runtime->view.settings.user_agent));
  Expect("portal: a filter for every request",
         runtime->view.filters.size() == 1 && runtime->view.filters[0] == L"*");
  Expect("portal: the colour-scheme script first",
         !runtime->view.scripts.empty() && Narrow(runtime->view.scripts[0]).find("prefers-color-scheme") != std::string::npos);
  Expect("portal: light scheme for the profile", runtime->view.profile.scheme == wv2::kSchemeLight);

  CertificateArgs certificate;
  runtime->view.certificate->Invoke(&runtime->view, &certificate);
  Expect("portal: a certificate error is answered with cancel", certificate.action == wv2::kCertificateCancel);

  RequestedArgs resource;
  resource.request.uri = L"https://example.com/assets/app.js?v=2";
  // The page lives below /user, so /assets/app.js on the same origin becomes /user/assets/app.js,
  // and the query is kept. The handler writes the new address into the request itself.
  runtime->view.requested->Invoke(&runtime->view, &resource);
  ExpectEq("portal: a root-relative resource comes from below the base", "https://example.com/user/assets/app.js?v=2",
           Narrow(resource.request.uri));
  RequestedArgs other;
  other.request.uri = L"https://cdn.example/assets/app.js";
  runtime->view.requested->Invoke(&runtime->view, &other);
  ExpectEq("portal: another origin is untouched", "https://cdn.example/assets/app.js", Narrow(other.request.uri));

  // A false result from Starting means cancelled. The refused address is not lost: the portal.read
  // below must return it as externalUrl.
  Expect("portal: a page outside the base is not loaded", !runtime->view.Starting(L"https://example.com/admin"));
  DownloadArgs outside;
  outside.operation.uri = L"https://files.example/tool.exe";
  runtime->view.download->Invoke(&runtime->view, &outside);
  Expect("portal: a download it did not track is cancelled", outside.cancel == TRUE && outside.handled == FALSE);
  json state = json::parse(call("portal.read", {{"session", "p"}}))["data"];
  ExpectEq("portal: the outside page handed out", "https://example.com/admin", state.value("externalUrl", ""));

  ExpectEq("portal: dark", "ok", MessageOf(call("portal.update", {{"session", "p"}, {"dark", true}})));
  auto bg = runtime->controller.background;
  Expect("portal: dark background and scheme",
         bg.a == 255 && bg.r == 9 && bg.g == 9 && bg.b == 10 && runtime->view.profile.scheme == wv2::kSchemeDark);

  // A runtime that keeps its data elsewhere never shows the account.
  auto first = std::move(runtime);
  // The old runtime lives on in `first`, because the form still points into it until the second
  // open closes it, and because its closed flag is read afterwards.
  runtime = std::make_unique<Runtime>();
  runtime->report_other_folder = true;
  open["session"] = "q";
  // The open still answers "ok": the folder mismatch can be seen only once the environment exists,
  // so it shows up in the state that portal.read returns.
  ExpectEq("portal: second open", "ok", MessageOf(call("portal.open", open)));
  Expect("portal: the first is closed", first->controller.closed && !IsWindow(host));
  // An empty queue means that the environment's completion has run, and with it the folder check.
  PumpUntil(runtime->later, [&] { return runtime->later.empty(); });
  state = json::parse(call("portal.read", {{"session", "q"}}))["data"];
  ExpectEq("portal: another data folder stops it", std::string(text::kPortalDataFolderMismatch),
           state.value("error", ""));
  Expect("portal: and no browser was made", runtime->environment.parent == nullptr && state["loading"] == false);

  // The WebView2 runtime lets this variable override the folder chosen by the host. An empty value
  // still counts as present, so the form must test whether it exists and not what it holds;
  // passing nullptr later removes it.
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", L"");
  open["session"] = "r";
  ExpectEq("portal: the data-folder variable, even empty",
           "PORTAL_DATA_ISOLATION " + std::string(text::kPortalDataIsolation), MessageOf(call("portal.open", open)));
  SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr);

  DestroyWindow(main.load());
  Call late([&post] { return InvokePortalJob(post, "portal.read", R"({"session":"q"})"); });
  late.worker.join();
  ExpectEq("portal: after the main window is gone", "PORTAL_UNAVAILABLE " + std::string(text::kPortalNoWindow),
           MessageOf(late.reply));
}

}  // namespace

// Expects a scratch folder that the caller has prepared with the "linked" tree. The exit code is
// the number of failed rows, and a wrong argument count gives 100.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("usage: web_probe.exe <scratch folder>\n");
    return 100;
  }
  // The UI thread becomes a single-threaded apartment, the mode WebView2 requires of the thread
  // that owns its windows and receives its callbacks.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  fs::path scratch = argv[1];
  SystemRows(scratch);
  EditorRows(instance, scratch);
  PortalRows(instance, scratch);
  return failures;
}
