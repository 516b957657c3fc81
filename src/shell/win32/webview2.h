#pragma once

// The parts of the WebView2 COM interfaces that the Windows window uses,
// declared here because the WebView2 SDK is not available to this build.
//
// Where the facts come from: the interface identifiers and the order of the
// methods in each interface are those of the published interface definition
// WebView2.idl of the WebView2 SDK 1.0.3415-prerelease (the copy in the
// public repository pparaxan/WebView2, file WebView2.idl), checked against the
// type library of the same SDK as the dolphinsmalltalk/Dolphin repository
// renders it ("Core/Object Arts/Dolphin/ActiveX/Components/WebView2/*.cls").
// The interfaces declared here are the first, frozen versions (ICoreWebView2,
// not ICoreWebView2_2 and later), and the few later ones the window asks for
// by QueryInterface; a COM interface never changes once published, so these
// layouts hold for every runtime.
//
// A COM call goes through a slot of the interface's table of functions, so
// every interface lists all of its methods, in their published order. Methods
// this program calls have their full signatures. Every other
// slot holds a parameterless placeholder named unused_<Method>: it keeps the
// slot's position and count and must never be called.
//
// These declarations live in a named namespace on purpose: for classes in an
// anonymous namespace, GCC may assume that no other code implements them and
// turn calls into the runtime's objects into traps.

#include <windows.h>
// After windows.h, which it needs.
#include <unknwn.h>

#include <cstdint>

namespace zorvik::shell::webview2 {

struct EventRegistrationToken {
    std::int64_t value;
};

struct COREWEBVIEW2_COLOR {
    BYTE A;
    BYTE R;
    BYTE G;
    BYTE B;
};

enum COREWEBVIEW2_MOVE_FOCUS_REASON : int {
    COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
    COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
    COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

// The kinds of ProcessFailed this program acts on; runtimes add later kinds
// (other helper processes), which it only logs.
enum COREWEBVIEW2_PROCESS_FAILED_KIND : int {
    COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
};

// A COREWEBVIEW2_WEB_ERROR_STATUS: a navigation cancelled in
// NavigationStarting, or replaced by another, completes with this status.
inline constexpr int COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED = 14;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;

// Completion of CreateCoreWebView2EnvironmentWithOptions.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
    static constexpr IID iid{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;
};

// Completion of ICoreWebView2Environment::CreateCoreWebView2Controller.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
    static constexpr IID iid{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;
};

// Completion of ICoreWebView2::AddScriptToExecuteOnDocumentCreated.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
    static constexpr IID iid{0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR result) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : public IUnknown {
    static constexpr IID iid{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NavigationCompletedEventHandler : public IUnknown {
    static constexpr IID iid{0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : public IUnknown {
    static constexpr IID iid{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
    static constexpr IID iid{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : public IUnknown {
    static constexpr IID iid{0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// Raised when the runtime has changed the controller's rasterization scale
// (the monitor's scale or the system's text size changed). The arguments
// are null.
struct ICoreWebView2RasterizationScaleChangedEventHandler : public IUnknown {
    static constexpr IID iid{0x9c98c8b1, 0xac53, 0x427e, {0xa3, 0x45, 0x30, 0x49, 0xb5, 0x52, 0x4b, 0xbe}};
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender, IUnknown* args) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : public IUnknown {
    static constexpr IID iid{0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : public IUnknown {
    static constexpr IID iid{0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
    // The caller frees the text with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsUserInitiated() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsRedirected() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_RequestHeaders() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;
};

struct ICoreWebView2NavigationCompletedEventArgs : public IUnknown {
    static constexpr IID iid{0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
    virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) = 0;
    // COREWEBVIEW2_WEB_ERROR_STATUS, a 32-bit enumeration.
    virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* webErrorStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : public IUnknown {
    static constexpr IID iid{0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
    virtual HRESULT STDMETHODCALLTYPE unused_get_Uri() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_NewWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_NewWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_Handled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsUserInitiated() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_GetDeferral() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_WindowFeatures() = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
    static constexpr IID iid{0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
    virtual HRESULT STDMETHODCALLTYPE unused_get_Source() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_WebMessageAsJson() = 0;
    // Fails when the page posted something other than a string. The caller
    // frees the text with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;
};

struct ICoreWebView2Settings : public IUnknown {
    static constexpr IID iid{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsScriptEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_IsScriptEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsWebMessageEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL isWebMessageEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreDefaultScriptDialogsEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_AreDefaultScriptDialogsEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsStatusBarEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL isStatusBarEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreDevToolsEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreDefaultContextMenusEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreHostObjectsAllowed() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsZoomControlEnabled() = 0;
    // Ctrl with + or - or the mouse wheel, and pinching, zoom the page.
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsBuiltInErrorPageEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_IsBuiltInErrorPageEnabled() = 0;
};

struct ICoreWebView2Settings2 : public ICoreWebView2Settings {
    static constexpr IID iid{0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
    virtual HRESULT STDMETHODCALLTYPE unused_get_UserAgent() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_UserAgent() = 0;
};

// Runtimes since SDK 1.0.864 implement this next to ICoreWebView2Settings.
struct ICoreWebView2Settings3 : public ICoreWebView2Settings2 {
    static constexpr IID iid{0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreBrowserAcceleratorKeysEnabled() = 0;
    // The browser's own shortcuts: print, find, reload, the browser's
    // history and the developer tools' keys.
    virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2Environment : public IUnknown {
    static constexpr IID iid{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_CreateWebResourceResponse() = 0;
    // The caller frees the text with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_NewBrowserVersionAvailable() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_NewBrowserVersionAvailable() = 0;
};

struct ICoreWebView2Controller : public IUnknown {
    static constexpr IID iid{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsVisible() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_Bounds() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_ZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_ZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_ZoomFactorChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ZoomFactorChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_SetBoundsAndZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_MoveFocusRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_MoveFocusRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_GotFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_GotFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_LostFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_LostFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_AcceleratorKeyPressed() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_AcceleratorKeyPressed() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_ParentWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_ParentWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;
};

// Runtimes since SDK 1.0.774 implement this next to ICoreWebView2Controller.
struct ICoreWebView2Controller2 : public ICoreWebView2Controller {
    static constexpr IID iid{0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
    virtual HRESULT STDMETHODCALLTYPE unused_get_DefaultBackgroundColor() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR backgroundColor) = 0;
};

// Runtimes since SDK 1.0.774 implement this next to ICoreWebView2Controller2.
// The rasterization scale is the monitor's scale times the system's text
// scale factor: how many of the window's pixels one CSS pixel of the page
// takes.
struct ICoreWebView2Controller3 : public ICoreWebView2Controller2 {
    static constexpr IID iid{0xf9614724, 0x5d2b, 0x41dc, {0xae, 0xf7, 0x73, 0xd6, 0x2b, 0x51, 0x54, 0x3b}};
    virtual HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_RasterizationScale() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_ShouldDetectMonitorScaleChanges() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_ShouldDetectMonitorScaleChanges() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(
        ICoreWebView2RasterizationScaleChangedEventHandler* eventHandler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_RasterizationScaleChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_BoundsMode() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_BoundsMode() = 0;
};

struct ICoreWebView2 : public IUnknown {
    static constexpr IID iid{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_Source() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_Navigate() = 0;
    // The page may not exceed 2 MiB.
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* eventHandler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_NavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_ContentLoading() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ContentLoading() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_SourceChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_SourceChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_HistoryChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_HistoryChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* eventHandler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_NavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_FrameNavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_FrameNavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_ScriptDialogOpening() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ScriptDialogOpening() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_PermissionRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_PermissionRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* eventHandler,
                                                        EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ProcessFailed() = 0;
    // The script runs in every new document before the document's own scripts.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_RemoveScriptToExecuteOnDocumentCreated() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_ExecuteScript() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_CapturePreview() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_Reload() = 0;
    // The page receives the parsed value as the data of a "message" event of
    // window.chrome.webview. Messages posted before the page has loaded, or
    // while it navigates, are lost.
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_PostWebMessageAsString() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_WebMessageReceived() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_CallDevToolsProtocolMethod() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_BrowserProcessId() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_CanGoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_CanGoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_GetDevToolsProtocolEventReceiver() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* eventHandler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_NewWindowRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_DocumentTitleChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_DocumentTitleChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_DocumentTitle() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_AddHostObjectToScript() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_RemoveHostObjectFromScript() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_OpenDevToolsWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_ContainsFullScreenElementChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ContainsFullScreenElementChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_ContainsFullScreenElement() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_WebResourceRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_WebResourceRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_AddWebResourceRequestedFilter() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_RemoveWebResourceRequestedFilter() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_WindowCloseRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_WindowCloseRequested() = 0;
};

// CreateCoreWebView2EnvironmentWithOptions, exported by WebView2Loader.dll.
// The options may be null; the handler runs on the calling thread's message
// loop (which must be in a single-threaded apartment).
using CreateEnvironmentWithOptions =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, PCWSTR userDataFolder, IUnknown* environmentOptions,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);

// CreateWebViewEnvironmentWithOptionsInternal, exported by the runtime's
// EmbeddedBrowserWebView.dll: what WebView2Loader.dll calls once it has found
// the runtime. runtimeType is 0 for an installed (Evergreen) runtime and 1
// for a fixed one that an application carries.
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);

}  // namespace zorvik::shell::webview2
