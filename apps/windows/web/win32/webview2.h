// The WebView2 interfaces the editor and the user centre call, declared
// here from what those windows use of them. COM calls go through vtable
// slots, so each interface lists every slot up to the last one used, in
// the runtime's order: a slot this program never calls is a placeholder
// named after the method it stands for (`unused_<name>`). Every slot has a
// body answering E_NOTIMPL, so a stand-in of the runtime overrides only
// what a test drives; the runtime's own objects are only called through.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

namespace zarvo::webwindows::wv2 {

#define ZARVO_WV2_UNUSED(name) \
  virtual HRESULT STDMETHODCALLTYPE unused_##name() { return E_NOTIMPL; }
#define ZARVO_WV2_CALL(decl) \
  virtual HRESULT STDMETHODCALLTYPE decl { return E_NOTIMPL; }

struct EventToken {
  int64_t value;
};

struct Color {  // COREWEBVIEW2_COLOR
  BYTE a, r, g, b;
};

enum HostResourceAccessKind : int { kAccessDeny = 0, kAccessAllow = 1, kAccessDenyCors = 2 };
enum WebResourceContext : int { kResourceContextAll = 0 };
enum PreferredColorScheme : int { kSchemeAuto = 0, kSchemeLight = 1, kSchemeDark = 2 };
enum CertificateErrorAction : int { kCertificateAlwaysAllow = 0, kCertificateCancel = 1, kCertificateDefault = 2 };
// COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
inline constexpr int kWebErrorOperationCanceled = 14;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebResourceResponseReceivedEventArgs;
struct ICoreWebView2DownloadStartingEventArgs;
struct ICoreWebView2ServerCertificateErrorDetectedEventArgs;
struct ICoreWebView2SourceChangedEventArgs;

// Every handler the runtime calls back is IUnknown and one Invoke.
template <class... Args>
struct Handler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(Args... args) = 0;
};

using EnvironmentCompletedHandler = Handler<HRESULT, ICoreWebView2Environment*>;
using ControllerCompletedHandler = Handler<HRESULT, ICoreWebView2Controller*>;
using AddScriptCompletedHandler = Handler<HRESULT, LPCWSTR>;
using ExecuteScriptCompletedHandler = Handler<HRESULT, LPCWSTR>;
using NavigationStartingHandler = Handler<ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompletedHandler = Handler<ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using NewWindowRequestedHandler = Handler<ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using WebMessageReceivedHandler = Handler<ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailedHandler = Handler<ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using DocumentTitleChangedHandler = Handler<ICoreWebView2*, IUnknown*>;
using SourceChangedHandler = Handler<ICoreWebView2*, ICoreWebView2SourceChangedEventArgs*>;
using WebResourceRequestedHandler = Handler<ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using WebResourceResponseReceivedHandler = Handler<ICoreWebView2*, ICoreWebView2WebResourceResponseReceivedEventArgs*>;
using DownloadStartingHandler = Handler<ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>;
using ServerCertificateErrorDetectedHandler =
    Handler<ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs*>;

// The loader's entry point (WebView2Loader.dll).
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                                           IUnknown* options, EnvironmentCompletedHandler* handler);

struct ICoreWebView2Settings : IUnknown {
  ZARVO_WV2_UNUSED(get_IsScriptEnabled)
  ZARVO_WV2_UNUSED(put_IsScriptEnabled)
  ZARVO_WV2_UNUSED(get_IsWebMessageEnabled)
  ZARVO_WV2_CALL(put_IsWebMessageEnabled(BOOL))
  ZARVO_WV2_UNUSED(get_AreDefaultScriptDialogsEnabled)
  ZARVO_WV2_CALL(put_AreDefaultScriptDialogsEnabled(BOOL))
  ZARVO_WV2_UNUSED(get_IsStatusBarEnabled)
  ZARVO_WV2_UNUSED(put_IsStatusBarEnabled)
  ZARVO_WV2_UNUSED(get_AreDevToolsEnabled)
  ZARVO_WV2_CALL(put_AreDevToolsEnabled(BOOL))
  ZARVO_WV2_UNUSED(get_AreDefaultContextMenusEnabled)
  ZARVO_WV2_CALL(put_AreDefaultContextMenusEnabled(BOOL))
  ZARVO_WV2_UNUSED(get_AreHostObjectsAllowed)
  ZARVO_WV2_CALL(put_AreHostObjectsAllowed(BOOL))
  ZARVO_WV2_UNUSED(get_IsZoomControlEnabled)
  ZARVO_WV2_UNUSED(put_IsZoomControlEnabled)
  ZARVO_WV2_UNUSED(get_IsBuiltInErrorPageEnabled)
  ZARVO_WV2_UNUSED(put_IsBuiltInErrorPageEnabled)
};

struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  static constexpr GUID iid{0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
  ZARVO_WV2_UNUSED(get_UserAgent)
  ZARVO_WV2_CALL(put_UserAgent(LPCWSTR))
};

struct ICoreWebView2 : IUnknown {
  ZARVO_WV2_CALL(get_Settings(ICoreWebView2Settings**))
  ZARVO_WV2_CALL(get_Source(LPWSTR*))
  ZARVO_WV2_CALL(Navigate(LPCWSTR))
  ZARVO_WV2_UNUSED(NavigateToString)
  ZARVO_WV2_CALL(add_NavigationStarting(NavigationStartingHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_NavigationStarting)
  ZARVO_WV2_UNUSED(add_ContentLoading)
  ZARVO_WV2_UNUSED(remove_ContentLoading)
  ZARVO_WV2_CALL(add_SourceChanged(SourceChangedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_SourceChanged)
  ZARVO_WV2_UNUSED(add_HistoryChanged)
  ZARVO_WV2_UNUSED(remove_HistoryChanged)
  ZARVO_WV2_CALL(add_NavigationCompleted(NavigationCompletedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_NavigationCompleted)
  ZARVO_WV2_UNUSED(add_FrameNavigationStarting)
  ZARVO_WV2_UNUSED(remove_FrameNavigationStarting)
  ZARVO_WV2_UNUSED(add_FrameNavigationCompleted)
  ZARVO_WV2_UNUSED(remove_FrameNavigationCompleted)
  ZARVO_WV2_UNUSED(add_ScriptDialogOpening)
  ZARVO_WV2_UNUSED(remove_ScriptDialogOpening)
  ZARVO_WV2_UNUSED(add_PermissionRequested)
  ZARVO_WV2_UNUSED(remove_PermissionRequested)
  ZARVO_WV2_CALL(add_ProcessFailed(ProcessFailedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_ProcessFailed)
  ZARVO_WV2_CALL(AddScriptToExecuteOnDocumentCreated(LPCWSTR, AddScriptCompletedHandler*))
  ZARVO_WV2_UNUSED(RemoveScriptToExecuteOnDocumentCreated)
  ZARVO_WV2_CALL(ExecuteScript(LPCWSTR, ExecuteScriptCompletedHandler*))
  ZARVO_WV2_UNUSED(CapturePreview)
  ZARVO_WV2_CALL(Reload())
  ZARVO_WV2_CALL(PostWebMessageAsJson(LPCWSTR))
  ZARVO_WV2_UNUSED(PostWebMessageAsString)
  ZARVO_WV2_CALL(add_WebMessageReceived(WebMessageReceivedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_WebMessageReceived)
  ZARVO_WV2_UNUSED(CallDevToolsProtocolMethod)
  ZARVO_WV2_UNUSED(get_BrowserProcessId)
  ZARVO_WV2_CALL(get_CanGoBack(BOOL*))
  ZARVO_WV2_CALL(get_CanGoForward(BOOL*))
  ZARVO_WV2_CALL(GoBack())
  ZARVO_WV2_CALL(GoForward())
  ZARVO_WV2_UNUSED(GetDevToolsProtocolEventReceiver)
  ZARVO_WV2_UNUSED(Stop)
  ZARVO_WV2_CALL(add_NewWindowRequested(NewWindowRequestedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_NewWindowRequested)
  ZARVO_WV2_CALL(add_DocumentTitleChanged(DocumentTitleChangedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_DocumentTitleChanged)
  ZARVO_WV2_CALL(get_DocumentTitle(LPWSTR*))
  ZARVO_WV2_UNUSED(AddHostObjectToScript)
  ZARVO_WV2_UNUSED(RemoveHostObjectFromScript)
  ZARVO_WV2_UNUSED(OpenDevToolsWindow)
  ZARVO_WV2_UNUSED(add_ContainsFullScreenElementChanged)
  ZARVO_WV2_UNUSED(remove_ContainsFullScreenElementChanged)
  ZARVO_WV2_UNUSED(get_ContainsFullScreenElement)
  ZARVO_WV2_CALL(add_WebResourceRequested(WebResourceRequestedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_WebResourceRequested)
  ZARVO_WV2_CALL(AddWebResourceRequestedFilter(LPCWSTR, WebResourceContext))
  ZARVO_WV2_UNUSED(RemoveWebResourceRequestedFilter)
  ZARVO_WV2_UNUSED(add_WindowCloseRequested)
  ZARVO_WV2_UNUSED(remove_WindowCloseRequested)
};

struct ICoreWebView2_2 : ICoreWebView2 {
  static constexpr GUID iid{0x9e8f0cf8, 0xe670, 0x4b5e, {0xb2, 0xbc, 0x73, 0xe0, 0x61, 0xe3, 0x18, 0x4c}};
  ZARVO_WV2_CALL(add_WebResourceResponseReceived(WebResourceResponseReceivedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_WebResourceResponseReceived)
  ZARVO_WV2_UNUSED(NavigateWithWebResourceRequest)
  ZARVO_WV2_UNUSED(add_DOMContentLoaded)
  ZARVO_WV2_UNUSED(remove_DOMContentLoaded)
  ZARVO_WV2_UNUSED(get_CookieManager)
  ZARVO_WV2_UNUSED(get_Environment)
};

struct ICoreWebView2_3 : ICoreWebView2_2 {
  static constexpr GUID iid{0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}};
  ZARVO_WV2_UNUSED(TrySuspend)
  ZARVO_WV2_UNUSED(Resume)
  ZARVO_WV2_UNUSED(get_IsSuspended)
  ZARVO_WV2_CALL(SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR, HostResourceAccessKind))
  ZARVO_WV2_UNUSED(ClearVirtualHostNameToFolderMapping)
};

struct ICoreWebView2_4 : ICoreWebView2_3 {
  static constexpr GUID iid{0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}};
  ZARVO_WV2_UNUSED(add_FrameCreated)
  ZARVO_WV2_UNUSED(remove_FrameCreated)
  ZARVO_WV2_CALL(add_DownloadStarting(DownloadStartingHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_DownloadStarting)
};

// Versions 5 to 12 add slots this program never calls; version 13 gives
// the profile and 14 the certificate-error event.
struct ICoreWebView2_12 : ICoreWebView2_4 {
  ZARVO_WV2_UNUSED(add_ClientCertificateRequested)     // 5
  ZARVO_WV2_UNUSED(remove_ClientCertificateRequested)  // 5
  ZARVO_WV2_UNUSED(OpenTaskManagerWindow)              // 6
  ZARVO_WV2_UNUSED(PrintToPdf)                         // 7
  ZARVO_WV2_UNUSED(add_IsMutedChanged)                 // 8
  ZARVO_WV2_UNUSED(remove_IsMutedChanged)
  ZARVO_WV2_UNUSED(get_IsMuted)
  ZARVO_WV2_UNUSED(put_IsMuted)
  ZARVO_WV2_UNUSED(add_IsDocumentPlayingAudioChanged)
  ZARVO_WV2_UNUSED(remove_IsDocumentPlayingAudioChanged)
  ZARVO_WV2_UNUSED(get_IsDocumentPlayingAudio)
  ZARVO_WV2_UNUSED(add_IsDefaultDownloadDialogOpenChanged)  // 9
  ZARVO_WV2_UNUSED(remove_IsDefaultDownloadDialogOpenChanged)
  ZARVO_WV2_UNUSED(get_IsDefaultDownloadDialogOpen)
  ZARVO_WV2_UNUSED(OpenDefaultDownloadDialog)
  ZARVO_WV2_UNUSED(CloseDefaultDownloadDialog)
  ZARVO_WV2_UNUSED(get_DefaultDownloadDialogCornerAlignment)
  ZARVO_WV2_UNUSED(put_DefaultDownloadDialogCornerAlignment)
  ZARVO_WV2_UNUSED(get_DefaultDownloadDialogMargin)
  ZARVO_WV2_UNUSED(put_DefaultDownloadDialogMargin)
  ZARVO_WV2_UNUSED(add_BasicAuthenticationRequested)  // 10
  ZARVO_WV2_UNUSED(remove_BasicAuthenticationRequested)
  ZARVO_WV2_UNUSED(CallDevToolsProtocolMethodForSession)  // 11
  ZARVO_WV2_UNUSED(add_ContextMenuRequested)
  ZARVO_WV2_UNUSED(remove_ContextMenuRequested)
  ZARVO_WV2_UNUSED(add_StatusBarTextChanged)  // 12
  ZARVO_WV2_UNUSED(remove_StatusBarTextChanged)
  ZARVO_WV2_UNUSED(get_StatusBarText)
};

struct ICoreWebView2Profile : IUnknown {
  ZARVO_WV2_UNUSED(get_ProfileName)
  ZARVO_WV2_UNUSED(get_IsInPrivateModeEnabled)
  ZARVO_WV2_UNUSED(get_ProfilePath)
  ZARVO_WV2_UNUSED(get_DefaultDownloadFolderPath)
  ZARVO_WV2_UNUSED(put_DefaultDownloadFolderPath)
  ZARVO_WV2_UNUSED(get_PreferredColorScheme)
  ZARVO_WV2_CALL(put_PreferredColorScheme(PreferredColorScheme))
};

struct ICoreWebView2_13 : ICoreWebView2_12 {
  static constexpr GUID iid{0xf75f09a8, 0x667e, 0x4983, {0x88, 0xd6, 0xc8, 0x77, 0x3f, 0x31, 0x5e, 0x84}};
  ZARVO_WV2_CALL(get_Profile(ICoreWebView2Profile**))
};

struct ICoreWebView2_14 : ICoreWebView2_13 {
  static constexpr GUID iid{0x6daa4f10, 0x4a90, 0x4753, {0x88, 0x98, 0x77, 0xc5, 0xdf, 0x53, 0x41, 0x65}};
  ZARVO_WV2_CALL(add_ServerCertificateErrorDetected(ServerCertificateErrorDetectedHandler*, EventToken*))
  ZARVO_WV2_UNUSED(remove_ServerCertificateErrorDetected)
  ZARVO_WV2_UNUSED(ClearServerCertificateErrorActions)
};

struct ICoreWebView2Controller : IUnknown {
  ZARVO_WV2_UNUSED(get_IsVisible)
  ZARVO_WV2_CALL(put_IsVisible(BOOL))
  ZARVO_WV2_UNUSED(get_Bounds)
  ZARVO_WV2_CALL(put_Bounds(RECT))
  ZARVO_WV2_UNUSED(get_ZoomFactor)
  ZARVO_WV2_UNUSED(put_ZoomFactor)
  ZARVO_WV2_UNUSED(add_ZoomFactorChanged)
  ZARVO_WV2_UNUSED(remove_ZoomFactorChanged)
  ZARVO_WV2_UNUSED(SetBoundsAndZoomFactor)
  ZARVO_WV2_UNUSED(MoveFocus)
  ZARVO_WV2_UNUSED(add_MoveFocusRequested)
  ZARVO_WV2_UNUSED(remove_MoveFocusRequested)
  ZARVO_WV2_UNUSED(add_GotFocus)
  ZARVO_WV2_UNUSED(remove_GotFocus)
  ZARVO_WV2_UNUSED(add_LostFocus)
  ZARVO_WV2_UNUSED(remove_LostFocus)
  ZARVO_WV2_UNUSED(add_AcceleratorKeyPressed)
  ZARVO_WV2_UNUSED(remove_AcceleratorKeyPressed)
  ZARVO_WV2_UNUSED(get_ParentWindow)
  ZARVO_WV2_UNUSED(put_ParentWindow)
  ZARVO_WV2_CALL(NotifyParentWindowPositionChanged())
  ZARVO_WV2_CALL(Close())
  ZARVO_WV2_CALL(get_CoreWebView2(ICoreWebView2**))
};

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  static constexpr GUID iid{0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  ZARVO_WV2_UNUSED(get_DefaultBackgroundColor)
  ZARVO_WV2_CALL(put_DefaultBackgroundColor(Color))
};

struct ICoreWebView2Environment : IUnknown {
  ZARVO_WV2_CALL(CreateCoreWebView2Controller(HWND, ControllerCompletedHandler*))
  ZARVO_WV2_UNUSED(CreateWebResourceResponse)
  ZARVO_WV2_UNUSED(get_BrowserVersionString)
  ZARVO_WV2_UNUSED(add_NewBrowserVersionAvailable)
  ZARVO_WV2_UNUSED(remove_NewBrowserVersionAvailable)
};

// Versions 2 to 6 add slots this program never calls; 7 gives the data
// folder the runtime really uses.
struct ICoreWebView2Environment7 : ICoreWebView2Environment {
  static constexpr GUID iid{0x43c22296, 0x3bbd, 0x43a4, {0x9c, 0x00, 0x5c, 0x0d, 0xf6, 0xdd, 0x29, 0xa2}};
  ZARVO_WV2_UNUSED(CreateWebResourceRequest)               // 2
  ZARVO_WV2_UNUSED(CreateCoreWebView2CompositionController)  // 3
  ZARVO_WV2_UNUSED(CreateCoreWebView2PointerInfo)
  ZARVO_WV2_UNUSED(GetAutomationProviderForWindow)  // 4
  ZARVO_WV2_UNUSED(add_BrowserProcessExited)        // 5
  ZARVO_WV2_UNUSED(remove_BrowserProcessExited)
  ZARVO_WV2_UNUSED(CreatePrintSettings)  // 6
  ZARVO_WV2_CALL(get_UserDataFolder(LPWSTR*))
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  ZARVO_WV2_CALL(get_Uri(LPWSTR*))
  ZARVO_WV2_UNUSED(get_IsUserInitiated)
  ZARVO_WV2_UNUSED(get_IsRedirected)
  ZARVO_WV2_UNUSED(get_RequestHeaders)
  ZARVO_WV2_UNUSED(get_Cancel)
  ZARVO_WV2_CALL(put_Cancel(BOOL))
  ZARVO_WV2_CALL(get_NavigationId(UINT64*))
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  ZARVO_WV2_CALL(get_IsSuccess(BOOL*))
  ZARVO_WV2_CALL(get_WebErrorStatus(int*))
  ZARVO_WV2_CALL(get_NavigationId(UINT64*))
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  ZARVO_WV2_CALL(get_Uri(LPWSTR*))
  ZARVO_WV2_UNUSED(put_NewWindow)
  ZARVO_WV2_UNUSED(get_NewWindow)
  ZARVO_WV2_CALL(put_Handled(BOOL))
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  ZARVO_WV2_CALL(get_Source(LPWSTR*))
  ZARVO_WV2_CALL(get_WebMessageAsJson(LPWSTR*))
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {};
struct ICoreWebView2SourceChangedEventArgs : IUnknown {};

struct ICoreWebView2WebResourceRequest : IUnknown {
  ZARVO_WV2_CALL(get_Uri(LPWSTR*))
  ZARVO_WV2_CALL(put_Uri(LPCWSTR))
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  ZARVO_WV2_CALL(get_Request(ICoreWebView2WebResourceRequest**))
};

struct ICoreWebView2HttpResponseHeaders : IUnknown {
  ZARVO_WV2_UNUSED(AppendHeader)
  ZARVO_WV2_UNUSED(Contains)
  ZARVO_WV2_CALL(GetHeader(LPCWSTR, LPWSTR*))
};

struct ICoreWebView2WebResourceResponseView : IUnknown {
  ZARVO_WV2_CALL(get_Headers(ICoreWebView2HttpResponseHeaders**))
  ZARVO_WV2_CALL(get_StatusCode(int*))
};

struct ICoreWebView2WebResourceResponseReceivedEventArgs : IUnknown {
  ZARVO_WV2_CALL(get_Request(ICoreWebView2WebResourceRequest**))
  ZARVO_WV2_CALL(get_Response(ICoreWebView2WebResourceResponseView**))
};

struct ICoreWebView2DownloadOperation : IUnknown {
  ZARVO_WV2_UNUSED(add_BytesReceivedChanged)
  ZARVO_WV2_UNUSED(remove_BytesReceivedChanged)
  ZARVO_WV2_UNUSED(add_EstimatedEndTimeChanged)
  ZARVO_WV2_UNUSED(remove_EstimatedEndTimeChanged)
  ZARVO_WV2_UNUSED(add_StateChanged)
  ZARVO_WV2_UNUSED(remove_StateChanged)
  ZARVO_WV2_CALL(get_Uri(LPWSTR*))
};

struct ICoreWebView2DownloadStartingEventArgs : IUnknown {
  ZARVO_WV2_CALL(get_DownloadOperation(ICoreWebView2DownloadOperation**))
  ZARVO_WV2_UNUSED(get_Cancel)
  ZARVO_WV2_CALL(put_Cancel(BOOL))
  ZARVO_WV2_CALL(get_ResultFilePath(LPWSTR*))
  ZARVO_WV2_CALL(put_ResultFilePath(LPCWSTR))
  ZARVO_WV2_UNUSED(get_Handled)
  ZARVO_WV2_CALL(put_Handled(BOOL))
};

struct ICoreWebView2ServerCertificateErrorDetectedEventArgs : IUnknown {
  ZARVO_WV2_UNUSED(get_ErrorStatus)
  ZARVO_WV2_UNUSED(get_RequestUri)
  ZARVO_WV2_UNUSED(get_ServerCertificate)
  ZARVO_WV2_UNUSED(get_Action)
  ZARVO_WV2_CALL(put_Action(CertificateErrorAction))
};

#undef ZARVO_WV2_UNUSED
#undef ZARVO_WV2_CALL

}  // namespace zarvo::webwindows::wv2
