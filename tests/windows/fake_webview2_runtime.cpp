// An EmbeddedBrowserWebView.dll for tests, standing in for an installed
// WebView2 runtime. It writes the arguments of each environment request to
// "calls.txt" beside itself, one request per line.
//
// Without a script it fails at once with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
// as a runtime that can't start. Given a script (StandInPlay), it succeeds as
// the public documentation describes the runtime: the environment, the
// controller, the settings and the view; completions and events arrive later
// on the thread that asked, through its message loop; navigations carry ids,
// a navigation cancelled in NavigationStarting completes as cancelled, one
// replaced by a later navigation completes as cancelled too, and
// ProcessFailed carries its kind. The page's document runs its scripts and
// may post messages from DOMContentLoaded on, before NavigationCompleted.
// After a renderer crash the runtime shows its error page: a navigation of
// its own, with an id of its own, that the host cannot cancel here. A renderer
// that hangs is reported (ProcessFailed, unresponsive) every 100 ms (the
// runtime: every few seconds) for as long as its view lives. The controller
// reports a rasterization scale. A child window of its own stands in for the
// page. It then plays the page's side, one step of the script after the
// other, and records what the host did (StandInRecord, a JSON array).
//
// As strict as the documentation: an environment is made only on a thread
// in a single-threaded apartment (CO_E_NOTINITIALIZED before CoInitializeEx,
// RPC_E_CHANGED_MODE in a multi-threaded one), and its objects refuse calls
// from any other thread than the one that made it (RPC_E_WRONG_THREAD). The
// view reads WEBVIEW2_DEFAULT_BACKGROUND_COLOR when it is created. A runtime
// version that an update has retired fails every environment and view it is
// asked for with HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED).
//
// Script lines that set up the runtime rather than play the page:
//   fail-environment N  the next N environments fail (a browser still closing)
//   rasterization-scale X  views report the scale X (the monitor's scale
//                       times the text size); 1 without it
//   fail-controller ERROR [N]  the next N (or one) views fail with ERROR:
//                       E_FAIL or ERROR_INVALID_STATE; E_ABORT: the user
//                       closes the window while the view is made, which ends
//                       the creation inside DestroyWindow; or
//                       ERROR_PRODUCT_UNINSTALLED VERSION: the runtime is
//                       updated to VERSION (update-runtime) meanwhile
//
// Script steps, one per line:
//   drop URI            while the page loads (or later), a link is dropped on it
//   send TEXT           the page posts TEXT, as bridge.js posts its messages
//   await-reply ID      waits until the page has received the reply to call ID
//   crash-renderer      the page's renderer process ends; the error page
//                       follows at once
//   crash-renderer-late the same, but the error page comes once the page has
//                       loaded again
//   hang [MS]           the page's renderer stops responding; with MS, it
//                       responds again after MS milliseconds
//   crash-browser       the browser process ends, closing the view
//   dpi-changed N       the window moves to a monitor of N DPI: the system's
//                       WM_DPICHANGED, then the runtime's new scale
//   pause MS            waits MS milliseconds
//   minimize            the host's window is minimised
//   signal NAME         calls the test's callback (StandInOnSignal) with NAME
//   await-restored      waits until the host's window is no longer minimised
//   update-runtime VERSION  the updater installs VERSION beside this version
//                       (a copy of this library), registers it and retires
//                       this one; the steps left go to the new version once
//                       this one has no view
//   start-child         starts a child process and records the background
//                       variable it inherited
// A step waits until the page has loaded, except drop, and send and
// await-reply, which run from DOMContentLoaded on; an await gives up after
// ten seconds and records a time-out.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/windows/wide_text.h"
#include "shell/win32/com.h"
#include "shell/win32/webview2.h"

namespace {

namespace wv = zorvik::shell::webview2;
using Json = nlohmann::json;

constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
constexpr HRESULT kProductUninstalled = HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED);
constexpr wchar_t kBackgroundVariable[] = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
// Where the updater registers the runtime for the current user.
constexpr wchar_t kClients[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A copy of `text` that the receiver frees with CoTaskMemFree.
LPWSTR coTaskText(const std::wstring& text) {
    // One unit more than the text, for the terminator: "ab" takes three units, which is six bytes.
    // If the allocation fails the result is null.
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    return copy;
}

// This library. Each copy of it (each test case loads its own) registers
// its window classes under its own handle, so that copies never share them.
HMODULE ownModule() {
    // The address of this very function identifies the module, so the result is right whatever
    // name the library was loaded under. With UNCHANGED_REFCOUNT the handle is only borrowed:
    // nobody has to free it, and it doesn't keep the library loaded.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ownModule), &self);
    return self;
}

// This library's own file.
std::wstring ownPath() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(ownModule(), path, MAX_PATH);
    return std::wstring(path, length);
}

// This library's own folder.
std::wstring ownFolder() {
    std::wstring path = ownPath();
    return path.substr(0, path.find_last_of(L'\\'));
}

// The version folder this library was installed in, as the updater lays it
// out: <location>\<version>\EBWebView\x64.
std::filesystem::path versionFolder() { return std::filesystem::path(ownFolder()).parent_path().parent_path(); }

// The stand-in's objects, made with one reference that a ComPtr adopts.
using zorvik::platform::windows::narrow;
using zorvik::platform::windows::widen;
using zorvik::shell::win32::ComObject;
using zorvik::shell::win32::ComPtr;

// A variable of the process's environment; nothing when it is unset.
std::optional<std::string> variable(const wchar_t* name) {
    wchar_t value[256];
    DWORD length = GetEnvironmentVariableW(name, value, 256);
    if (length == 0 || length >= 256) return std::nullopt;
    return narrow(std::wstring(value, length));
}

// The HRESULT a script names.
HRESULT resultNamed(const std::string& name) {
    if (name == "E_FAIL") return E_FAIL;
    if (name == "E_ABORT") return E_ABORT;
    if (name == "ERROR_INVALID_STATE") return kInvalidState;
    if (name == "ERROR_PRODUCT_UNINSTALLED") return kProductUninstalled;
    return E_UNEXPECTED;
}

// An HRESULT as the records show it.
std::string hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

// --- Threads: the documentation's single-threaded objects ---

// The thread that made the last environment; its objects answer only there.
DWORD runtime_thread = 0;

// RPC_E_WRONG_THREAD on any other thread than the environment's.
HRESULT threadRefusal() { return GetCurrentThreadId() == runtime_thread ? S_OK : RPC_E_WRONG_THREAD; }

// --- What the host did, and the script ---

std::mutex record_mutex;
// Guarded by record_mutex, since the test may read it from another thread while the window's
// thread appends. It starts as an array so that an empty record prints as [] and not as null.
Json records = Json::array();

// Takes the lock itself, and the mutex isn't recursive. Code that already holds record_mutex, such
// as the scan in awaitDone, must not call this.
void record(Json entry) {
    std::lock_guard lock(record_mutex);
    records.push_back(std::move(entry));
}

// One line of the script, split at its first space. `argument` is empty for steps that take none.
struct Step {
    std::string verb;
    std::string argument;
};

bool scripted = false;
int environment_failures = 0;
// How the next views fail (fail-controller), first to last.
struct ControllerFailure {
    HRESULT result;
    std::string update_to;  // the version an update installs meanwhile
};
std::deque<ControllerFailure> controller_failures;
double rasterization_scale = 1.0;
UINT monitor_dpi = 96;
// Steps not yet played, in order. Like `tasks` it has no lock, so a script should be set before
// the window's thread starts playing, or on that thread.
std::deque<Step> steps;
// Tick count at which the await at the front of `steps` was first found unfinished. Zero means
// that no wait is under way.
ULONGLONG step_since = 0;
void (*signal_callback)(const char*) = nullptr;

// Set once an update has replaced this version (update-runtime).
bool retired = false;
// The newer version's library, once an update has installed it: it plays
// the steps this one has left, and its records follow this one's.
struct Successor {
    void (*play)(const char*) = nullptr;
    void (*on_signal)(void (*)(const char*)) = nullptr;
    const char* (*recorded)() = nullptr;
};
std::optional<Successor> successor;

// --- Later, on the asking thread ---

constexpr UINT kTaskMessage = WM_APP + 40;
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT_PTR kHangTimer = 2;
// Made by the first call of later(). Windows delivers a window's messages on the thread that
// created it, and this is what ties the tasks and the timer to that thread.
HWND task_window = nullptr;
// Work in the order it was queued, with one kTaskMessage posted for each entry.
std::deque<std::function<void()>> tasks;

void advance();
void updateRuntime(const std::string& version);
void reportHang();

LRESULT CALLBACK taskProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kTaskMessage) {
        if (tasks.empty()) return 0;
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        task();
        return 0;
    }
    if (message == WM_TIMER && wparam == kPollTimer) {
        advance();
        return 0;
    }
    if (message == WM_TIMER && wparam == kHangTimer) {
        reportHang();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Runs `task` from the message loop of the thread that made the first
// environment, after what runs now has returned.
void later(std::function<void()> task) {
    // Only the first call makes the window. A message-only window is never visible and gets no
    // broadcasts, but it does receive posted messages and timers.
    if (task_window == nullptr) {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = &taskProcedure;
        window_class.hInstance = ownModule();
        window_class.lpszClassName = L"StandInWebView2Tasks";
        RegisterClassW(&window_class);
        task_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      window_class.hInstance, nullptr);
        // Polls the script about every 50 ms for as long as the window exists, even when no task
        // is queued.
        SetTimer(task_window, kPollTimer, 50, nullptr);
    }
    tasks.push_back(std::move(task));
    PostMessageW(task_window, kTaskMessage, 0, 0);
}

// --- Event arguments ---

class NavigationStartingArgs final : public ComObject<wv::ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::wstring uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = coTaskText(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        // Any nonzero BOOL counts as true, and the last call wins. The value is read by
        // raiseStarting once the handlers have returned.
        cancelled = cancel != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }
    // The `unused_` methods, here and in the classes below, do nothing but report E_NOTIMPL. A
    // host that starts to use one gets an error and leaves no entry in the record.
    HRESULT STDMETHODCALLTYPE unused_get_IsUserInitiated() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_IsRedirected() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_RequestHeaders() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_Cancel() override { return E_NOTIMPL; }
    bool cancelled = false;

private:
    std::wstring uri_;
    UINT64 id_;
};

class NavigationCompletedArgs final : public ComObject<wv::ICoreWebView2NavigationCompletedEventArgs> {
public:
    // A success comes with status 0, and a failure raised here with the status for a cancelled
    // operation. The id is what lets the host tell the page's own load from a dropped link.
    NavigationCompletedArgs(UINT64 id, bool success, int status) : id_(id), success_(success), status_(status) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
        *success = success_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) override {
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }

private:
    UINT64 id_;
    bool success_;
    int status_;
};

class WebMessageArgs final : public ComObject<wv::ICoreWebView2WebMessageReceivedEventArgs> {
public:
    explicit WebMessageArgs(std::wstring text) : text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
        *text = coTaskText(text_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE unused_get_Source() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_WebMessageAsJson() override { return E_NOTIMPL; }

private:
    std::wstring text_;
};

class ProcessFailedArgs final : public ComObject<wv::ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(wv::COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(wv::COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }

private:
    wv::COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// --- Settings ---

class Settings final
    : public ComObject<wv::ICoreWebView2Settings3, wv::ICoreWebView2Settings, wv::ICoreWebView2Settings2> {
public:
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override { return set("IsWebMessageEnabled", value); }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override { return set("IsStatusBarEnabled", value); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { return set("AreDevToolsEnabled", value); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
        return set("AreDefaultContextMenusEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override {
        return set("AreHostObjectsAllowed", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
        return set("IsZoomControlEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
        return set("AreBrowserAcceleratorKeysEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE unused_get_IsScriptEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_IsScriptEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_IsWebMessageEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_AreDefaultScriptDialogsEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_AreDefaultScriptDialogsEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_IsStatusBarEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_AreDevToolsEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_AreDefaultContextMenusEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_AreHostObjectsAllowed() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_IsZoomControlEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_IsBuiltInErrorPageEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_IsBuiltInErrorPageEnabled() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_UserAgent() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_UserAgent() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_AreBrowserAcceleratorKeysEnabled() override { return E_NOTIMPL; }

private:
    static HRESULT set(const char* name, BOOL value) {
        if (HRESULT refused = threadRefusal(); FAILED(refused)) return refused;
        record({{"what", "setting"}, {"name", name}, {"value", value != FALSE}});
        return S_OK;
    }
};

// --- The view ---

class View;
// The view the script acts on, not owned. A new controller replaces it, and closing the view or
// ending its browser clears it, after which the steps wait for another view.
View* current_view = nullptr;
// Shared by all views, so an id is not used twice while the library is loaded. Counting from 1
// leaves 0 free to mean "no navigation" in page_navigation_.
UINT64 next_navigation = 1;
// Pages loaded so far, over all views, and so also the number of the newest page. Posted messages
// are stamped with it, which lets awaitDone ignore replies that went to an earlier page.
int page_loads = 0;

// The error page's address is the stand-in's own; the host never asks for it.
constexpr wchar_t kErrorPage[] = L"about:stand-in-error";

enum class Page { none, loading, interactive, loaded, crashed, error, hung, closed };

class View final : public ComObject<wv::ICoreWebView2> {
public:
    explicit View(HWND page_window) : page_window_(page_window) {}

    Page page = Page::none;
    HWND page_window_;

    // Why a call is refused: the wrong thread, or a view that is closed.
    HRESULT refusal() const {
        if (HRESULT refused = threadRefusal(); FAILED(refused)) return refused;
        return page == Page::closed ? kInvalidState : S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** settings) override {
        if (HRESULT refused = refusal(); FAILED(refused)) return refused;
        if (!settings_) settings_ = ComPtr<Settings>::adopt(new Settings);
        *settings = settings_.get();
        settings_->AddRef();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        if (HRESULT refused = refusal(); FAILED(refused)) return refused;
        UINT64 id = next_navigation++;
        record({{"what", "navigate"}, {"id", id}, {"html", narrow(html)}});
        auto self = ComPtr<View>::share(this);
        for (UINT64 replaced : {std::exchange(page_navigation_, 0), std::exchange(error_navigation_, 0)}) {
            if (replaced != 0)
                later([self, replaced] {
                    self->raiseCompleted(replaced, false, wv::COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
                });
        }
        page_navigation_ = id;
        later([self, id] { self->startPageNavigation(id); });
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv::ICoreWebView2NavigationStartingEventHandler* handler,
                                                     wv::EventRegistrationToken* token) override {
        return add(starting_, handler, token);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(wv::ICoreWebView2NavigationCompletedEventHandler* handler,
                                                      wv::EventRegistrationToken* token) override {
        return add(completed_, handler, token);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv::ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     wv::EventRegistrationToken* token) override {
        return add(new_window_, handler, token);
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     wv::EventRegistrationToken* token) override {
        return add(messages_, handler, token);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv::ICoreWebView2ProcessFailedEventHandler* handler,
                                                wv::EventRegistrationToken* token) override {
        return add(failed_, handler, token);
    }

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (HRESULT refused = refusal(); FAILED(refused)) return refused;
        record({{"what", "script"}, {"text", narrow(script)}});
        ++scripts_;
        auto done = ComPtr<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler);
        std::wstring id = std::to_wstring(scripts_);
        later([done, id] { done->Invoke(S_OK, id.c_str()); });
        return S_OK;
    }

    // Messages reach only a loaded page; others are lost, as the runtime's.
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (HRESULT refused = refusal(); FAILED(refused)) return refused;
        Json message = Json::parse(narrow(json), nullptr, false);
        if (page == Page::loaded) {
            record({{"what", "posted"}, {"page", page_loads}, {"message", message}});
        } else {
            record({{"what", "lost"}, {"message", message}});
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE unused_get_Source() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_Navigate() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_NavigationStarting() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_ContentLoading() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_ContentLoading() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_SourceChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_SourceChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_HistoryChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_HistoryChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_NavigationCompleted() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_FrameNavigationStarting() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationStarting() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_FrameNavigationCompleted() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationCompleted() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_ScriptDialogOpening() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_ScriptDialogOpening() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_PermissionRequested() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_PermissionRequested() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_ProcessFailed() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_RemoveScriptToExecuteOnDocumentCreated() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_ExecuteScript() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_CapturePreview() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_Reload() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_PostWebMessageAsString() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_WebMessageReceived() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_CallDevToolsProtocolMethod() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_BrowserProcessId() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_CanGoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_CanGoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_GetDevToolsProtocolEventReceiver() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_NewWindowRequested() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_DocumentTitleChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_DocumentTitleChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_DocumentTitle() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_AddHostObjectToScript() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_RemoveHostObjectFromScript() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_OpenDevToolsWindow() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_ContainsFullScreenElementChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_ContainsFullScreenElementChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_ContainsFullScreenElement() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_WebResourceRequested() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_WebResourceRequested() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_AddWebResourceRequestedFilter() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_RemoveWebResourceRequestedFilter() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_WindowCloseRequested() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_WindowCloseRequested() override { return E_NOTIMPL; }

    // The page's side.

    void dropLink(const std::wstring& uri) {
        UINT64 id = next_navigation++;
        if (raiseStarting(uri, id)) {
            raiseCompleted(id, false, wv::COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
            return;
        }
        // Allowed: the view leaves the page for the link.
        record({{"what", "left-page"}, {"uri", narrow(uri)}});
        if (page_navigation_ != 0)
            raiseCompleted(page_navigation_, false, wv::COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        page_navigation_ = 0;
        page = Page::none;
        raiseCompleted(id, true, 0);
    }

    void send(const std::string& text) {
        record({{"what", "sent"}, {"text", text}});
        auto args = ComPtr<WebMessageArgs>::adopt(new WebMessageArgs(widen(text)));
        for (auto& handler : messages_) handler->Invoke(this, args.get());
    }

    // With `error_page_later`, the error page waits until the page has
    // loaded again.
    void crash(wv::COREWEBVIEW2_PROCESS_FAILED_KIND kind, bool error_page_later = false) {
        record({{"what", "crash"}, {"kind", static_cast<int>(kind)}});
        page_navigation_ = 0;
        page = kind == wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ? Page::closed : Page::crashed;
        if (page == Page::closed) {
            DestroyWindow(page_window_);
            if (current_view == this) current_view = nullptr;
        }
        raiseProcessFailed(kind);
        if (page != Page::crashed) return;
        if (error_page_later) {
            error_page_due_ = true;
            return;
        }
        auto self = ComPtr<View>::share(this);
        later([self] { self->startErrorPage(); });
    }

    // `until` is when the renderer responds again (GetTickCount64), or 0.
    void hang(ULONGLONG until) {
        record({{"what", "hang"}});
        page = Page::hung;
        hang_until = until;
    }
    ULONGLONG hang_until = 0;

    void raiseProcessFailed(wv::COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        auto args = ComPtr<ProcessFailedArgs>::adopt(new ProcessFailedArgs(kind));
        auto handlers = failed_;
        for (auto& handler : handlers) handler->Invoke(this, args.get());
    }

    void close() {
        page = Page::closed;
        page_navigation_ = 0;
        error_navigation_ = 0;
        if (current_view == this) current_view = nullptr;
        starting_.clear();
        completed_.clear();
        new_window_.clear();
        messages_.clear();
        failed_.clear();
    }

private:
    template <typename Handler>
    HRESULT add(std::vector<ComPtr<Handler>>& list, Handler* handler, wv::EventRegistrationToken* token) {
        if (HRESULT refused = refusal(); FAILED(refused)) return refused;
        list.push_back(ComPtr<Handler>::share(handler));
        token->value = static_cast<std::int64_t>(list.size());
        return S_OK;
    }

    // Whether the host cancelled the navigation.
    bool raiseStarting(const std::wstring& uri, UINT64 id) {
        auto args = ComPtr<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, id));
        for (auto& handler : starting_) handler->Invoke(this, args.get());
        record({{"what", "navigation-started"}, {"id", id}, {"uri", narrow(uri)}, {"cancelled", args->cancelled}});
        return args->cancelled;
    }

    void raiseCompleted(UINT64 id, bool success, int status) {
        record({{"what", "navigation-completed"}, {"id", id}, {"success", success}, {"status", status}});
        auto args = ComPtr<NavigationCompletedArgs>::adopt(new NavigationCompletedArgs(id, success, status));
        for (auto& handler : completed_) handler->Invoke(this, args.get());
    }

    void startPageNavigation(UINT64 id) {
        if (page == Page::closed || id != page_navigation_) return;
        if (raiseStarting(L"about:blank", id)) {
            page_navigation_ = 0;
            raiseCompleted(id, false, wv::COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
            return;
        }
        page = Page::loading;
        advance();
        auto self = ComPtr<View>::share(this);
        later([self, id] { self->parsePage(id); });
    }

    // The document has run the scripts added so far and been parsed: its
    // DOMContentLoaded, where the interface starts and speaks first.
    void parsePage(UINT64 id) {
        if (page != Page::loading || id != page_navigation_) return;
        page = Page::interactive;
        // A new document: the replies the previous one received are not its.
        ++page_loads;
        record({{"what", "dom-content-loaded"}, {"id", id}});
        advance();
        auto self = ComPtr<View>::share(this);
        later([self, id] { self->finishPageNavigation(id); });
    }

    void finishPageNavigation(UINT64 id) {
        if (page != Page::interactive || id != page_navigation_) return;
        page_navigation_ = 0;
        page = Page::loaded;
        record({{"what", "loaded"}, {"page", page_loads}, {"scripts", scripts_}});
        raiseCompleted(id, true, 0);
        if (error_page_due_) {
            error_page_due_ = false;
            auto self = ComPtr<View>::share(this);
            later([self] { self->startErrorPage(); });
        }
        advance();
    }

    // The runtime's error page in a new renderer. The host's answer to
    // NavigationStarting is recorded but not followed: the documentation
    // does not say that the error page can be cancelled, and a host must
    // cope with the case where it cannot. It replaces the host's navigation
    // still under way.
    void startErrorPage() {
        if (page == Page::closed) return;
        UINT64 id = next_navigation++;
        raiseStarting(kErrorPage, id);
        if (UINT64 replaced = std::exchange(page_navigation_, 0); replaced != 0)
            raiseCompleted(replaced, false, wv::COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        error_navigation_ = id;
        page = Page::loading;
        auto self = ComPtr<View>::share(this);
        later([self, id] { self->finishErrorPage(id); });
    }

    void finishErrorPage(UINT64 id) {
        if (page == Page::closed || id != error_navigation_) return;
        error_navigation_ = 0;
        page = Page::error;
        record({{"what", "error-page"}, {"id", id}});
        raiseCompleted(id, true, 0);
    }

    ComPtr<Settings> settings_;
    UINT64 page_navigation_ = 0;
    UINT64 error_navigation_ = 0;
    bool error_page_due_ = false;
    int scripts_ = 0;
    std::vector<ComPtr<wv::ICoreWebView2NavigationStartingEventHandler>> starting_;
    std::vector<ComPtr<wv::ICoreWebView2NavigationCompletedEventHandler>> completed_;
    std::vector<ComPtr<wv::ICoreWebView2NewWindowRequestedEventHandler>> new_window_;
    std::vector<ComPtr<wv::ICoreWebView2WebMessageReceivedEventHandler>> messages_;
    std::vector<ComPtr<wv::ICoreWebView2ProcessFailedEventHandler>> failed_;
};

// --- The controller: the view's place in the host's window ---

// A view being made while the user closes the window (fail-controller
// E_ABORT): its creation ends with E_ABORT as its window is destroyed, with
// the host's.
HWND aborted_page = nullptr;
ComPtr<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> aborted_done;
int aborted_environment = 0;

LRESULT CALLBACK pageProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_SETFOCUS) record({{"what", "focused"}});
    if (message == WM_DESTROY && hwnd == aborted_page) {
        aborted_page = nullptr;
        auto done = std::exchange(aborted_done, {});
        record({{"what", "controller-failed"}, {"environment", aborted_environment}, {"error", hex(E_ABORT)}});
        done->Invoke(E_ABORT, nullptr);
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND makePageWindow(HWND parent) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &pageProcedure;
    window_class.hInstance = ownModule();
    window_class.lpszClassName = L"StandInWebView2Page";
    // Fails from the second controller on, because the class already exists. That does no harm:
    // the window is created by class name and instance, and the result isn't checked.
    RegisterClassW(&window_class);
    // Starts hidden and with no size. It shows only after the host has called both put_IsVisible
    // and put_Bounds.
    return CreateWindowExW(0, window_class.lpszClassName, L"", WS_CHILD | WS_TABSTOP, 0, 0, 0, 0, parent, nullptr,
                           window_class.hInstance, nullptr);
}

class Controller;
Controller* current_controller = nullptr;

class Controller final
    : public ComObject<wv::ICoreWebView2Controller3, wv::ICoreWebView2Controller, wv::ICoreWebView2Controller2> {
public:
    Controller(HWND parent, HWND page_window) : parent_(parent), page_window_(page_window) {
        view_ = ComPtr<View>::adopt(new View(page_window));
        current_view = view_.get();
        current_controller = this;
    }
    ~Controller() override {
        if (current_controller == this) current_controller = nullptr;
    }

    HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) override {
        if (HRESULT refused = view_->refusal(); FAILED(refused)) return refused;
        *scale = rasterization_scale;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(
        wv::ICoreWebView2RasterizationScaleChangedEventHandler* handler, wv::EventRegistrationToken* token) override {
        if (HRESULT refused = view_->refusal(); FAILED(refused)) return refused;
        scale_changed_.push_back(ComPtr<wv::ICoreWebView2RasterizationScaleChangedEventHandler>::share(handler));
        token->value = static_cast<std::int64_t>(scale_changed_.size());
        return S_OK;
    }

    // The runtime follows the monitor's scale itself, as it does unless the
    // host turns ShouldDetectMonitorScaleChanges off.
    void raiseScaleChanged() {
        record({{"what", "scale-changed"}, {"scale", rasterization_scale}});
        auto handlers = scale_changed_;
        for (auto& handler : handlers) handler->Invoke(this, nullptr);
    }

    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        if (HRESULT refused = view_->refusal(); FAILED(refused)) return refused;
        record({{"what", "visible"}, {"value", visible != FALSE}});
        ShowWindow(page_window_, visible ? SW_SHOW : SW_HIDE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        if (HRESULT refused = view_->refusal(); FAILED(refused)) return refused;
        RECT frame{};
        GetWindowRect(parent_, &frame);
        record({{"what", "bounds"},
                {"rect", {bounds.left, bounds.top, bounds.right, bounds.bottom}},
                {"frame", {frame.left, frame.top, frame.right, frame.bottom}}});
        MoveWindow(page_window_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(wv::COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        if (HRESULT refused = view_->refusal(); FAILED(refused)) return refused;
        record({{"what", "focus"}, {"reason", static_cast<int>(reason)}});
        SetFocus(page_window_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return view_->refusal(); }
    HRESULT STDMETHODCALLTYPE Close() override {
        if (HRESULT refused = threadRefusal(); FAILED(refused)) return refused;
        if (view_->page != Page::closed) {
            record({{"what", "closed"}});
            DestroyWindow(page_window_);
        }
        view_->close();
        scale_changed_.clear();
        if (current_controller == this) current_controller = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** view) override {
        if (HRESULT refused = view_->refusal(); FAILED(refused)) return refused;
        *view = view_.get();
        view_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv::COREWEBVIEW2_COLOR color) override {
        if (HRESULT refused = view_->refusal(); FAILED(refused)) return refused;
        record({{"what", "background"}, {"argb", {color.A, color.R, color.G, color.B}}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE unused_get_IsVisible() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_Bounds() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_ZoomFactor() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_ZoomFactor() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_ZoomFactorChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_ZoomFactorChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_SetBoundsAndZoomFactor() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_MoveFocusRequested() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_MoveFocusRequested() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_GotFocus() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_GotFocus() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_LostFocus() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_LostFocus() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_AcceleratorKeyPressed() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_AcceleratorKeyPressed() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_ParentWindow() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_ParentWindow() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_DefaultBackgroundColor() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_RasterizationScale() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_ShouldDetectMonitorScaleChanges() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_ShouldDetectMonitorScaleChanges() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_RasterizationScaleChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_get_BoundsMode() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_put_BoundsMode() override { return E_NOTIMPL; }

private:
    HWND parent_;
    HWND page_window_;
    ComPtr<View> view_;
    std::vector<ComPtr<wv::ICoreWebView2RasterizationScaleChangedEventHandler>> scale_changed_;
};

// The parent given for the newest controller. It is set before current_view, and steps need a
// view, so the steps that minimise or inspect the window find it set.
HWND host_window = nullptr;

int environments_made = 0;

class Environment final : public ComObject<wv::ICoreWebView2Environment> {
public:
    Environment() : id_(++environments_made) {}

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (HRESULT refused = threadRefusal(); FAILED(refused)) return refused;
        if (retired) return kProductUninstalled;
        if (!IsWindow(parent)) return E_INVALIDARG;
        auto done = ComPtr<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
        int environment = id_;
        std::optional<ControllerFailure> failure;
        if (!controller_failures.empty()) {
            failure = controller_failures.front();
            controller_failures.pop_front();
        }
        if (failure && failure->result == E_ABORT) {
            // The view's window is in the host's before this call returns;
            // the user closes the host's window before the view is ready.
            aborted_page = makePageWindow(parent);
            aborted_done = done;
            aborted_environment = environment;
            later([parent] { PostMessageW(parent, WM_CLOSE, 0, 0); });
            return S_OK;
        }
        if (failure && !failure->update_to.empty()) updateRuntime(failure->update_to);
        later([done, parent, environment, failure] {
            if (failure) {
                record({{"what", "controller-failed"}, {"environment", environment}, {"error", hex(failure->result)}});
                done->Invoke(failure->result, nullptr);
                return;
            }
            host_window = parent;
            auto controller = ComPtr<Controller>::adopt(new Controller(parent, makePageWindow(parent)));
            // The view's first background, as the runtime reads it.
            std::optional<std::string> background = variable(kBackgroundVariable);
            record({{"what", "controller"},
                    {"environment", environment},
                    {"background", background ? Json(*background) : Json()}});
            done->Invoke(S_OK, controller.get());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        if (HRESULT refused = threadRefusal(); FAILED(refused)) return refused;
        *version = coTaskText(L"1.0.0.0 stand-in");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE unused_CreateWebResourceResponse() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_add_NewBrowserVersionAvailable() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE unused_remove_NewBrowserVersionAvailable() override { return E_NOTIMPL; }

private:
    int id_;
};

// --- The script ---

bool awaitDone(const Step& step) {
    if (step.verb == "await-reply") {
        std::lock_guard lock(record_mutex);
        for (const Json& entry : records) {
            // The order of the tests matters: only "posted" entries have a page and a message, and
            // value() throws on anything but an object.
            if (entry["what"] == "posted" && entry["page"] == page_loads && entry["message"].is_object() &&
                entry["message"].value("type", "") == "reply" &&
                entry["message"].value("id", Json()).dump() == step.argument)
                return true;
        }
        return false;
    }
    if (step.verb == "await-restored") return host_window != nullptr && !IsIconic(host_window);
    // An await with an unknown name counts as done, so it passes at once instead of running into
    // the time-out.
    return true;
}

template <typename Function>
Function exported(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// The updater's work: the new version's files beside this one's (a copy of
// this library), its registration for the current user, and this version
// retired, while its browser (the view, if any) runs on.
void updateRuntime(const std::string& version) {
    namespace fs = std::filesystem;
    fs::path folder = versionFolder().parent_path() / widen(version) / L"EBWebView" / L"x64";
    fs::path library = folder / L"EmbeddedBrowserWebView.dll";
    std::error_code error;
    fs::create_directories(folder, error);
    fs::copy_file(ownPath(), library, fs::copy_options::overwrite_existing, error);
    HMODULE newer = LoadLibraryW(library.c_str());
    std::wstring pv = widen(version);
    LSTATUS registered = RegSetKeyValueW(HKEY_CURRENT_USER, kClients, L"pv", REG_SZ, pv.c_str(),
                                         static_cast<DWORD>((pv.size() + 1) * sizeof(wchar_t)));
    record({{"what", "update"},
            {"from", narrow(versionFolder().filename().wstring())},
            {"to", version},
            {"installed", newer != nullptr && registered == ERROR_SUCCESS}});
    retired = true;
    if (newer == nullptr) return;
    successor = Successor{exported<void (*)(const char*)>(newer, "StandInPlay"),
                          exported<void (*)(void (*)(const char*))>(newer, "StandInOnSignal"),
                          exported<const char* (*)()>(newer, "StandInRecord")};
    successor->play("");
    successor->on_signal(signal_callback);
}

// The steps left, for the version that replaced this one, once this one has
// no view to play them on.
void handOver() {
    std::string script;
    for (const Step& step : steps) script += step.verb + (step.argument.empty() ? "" : " " + step.argument) + "\n";
    steps.clear();
    successor->play(script.c_str());
}

// A process started now, as the launcher starts the managed application:
// records what it inherited of the background variable (null for nothing).
void startChild() {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) {
        record({{"what", "child"}, {"started", false}});
        return;
    }
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    std::wstring command = L"cmd.exe /d /c set " + std::wstring(kBackgroundVariable);
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                  &startup, &process);
    CloseHandle(write);
    std::string output;
    char buffer[512];
    DWORD got = 0;
    while (started && ReadFile(read, buffer, sizeof(buffer), &got, nullptr) && got > 0) output.append(buffer, got);
    CloseHandle(read);
    if (started) {
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    Json inherited;
    std::string prefix = narrow(kBackgroundVariable) + "=";
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with(prefix)) inherited = line.substr(prefix.size());
    }
    record({{"what", "child"}, {"started", started != FALSE}, {"background", inherited}});
}

// The hanging renderer's report, as often as the stand-in's timer asks.
void reportHang() {
    View* view = current_view;
    if (view == nullptr || view->page != Page::hung) {
        KillTimer(task_window, kHangTimer);
        return;
    }
    auto hold = ComPtr<View>::share(view);
    if (view->hang_until != 0 && GetTickCount64() >= view->hang_until) {
        record({{"what", "responsive"}});
        view->page = Page::loaded;
        KillTimer(task_window, kHangTimer);
        advance();
        return;
    }
    record({{"what", "unresponsive"}});
    view->raiseProcessFailed(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
}

// The size of an icon the window holds, or 0 for none.
int iconSize(WPARAM kind) {
    auto icon = reinterpret_cast<HICON>(SendMessageW(host_window, WM_GETICON, kind, 0));
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

// The system's WM_DPICHANGED with the window's size scaled by the change,
// then the runtime's new rasterization scale.
void changeDpi(UINT dpi) {
    RECT now{};
    GetWindowRect(host_window, &now);
    double factor = static_cast<double>(dpi) / monitor_dpi;
    RECT suggested{now.left, now.top, now.left + std::lround((now.right - now.left) * factor),
                   now.top + std::lround((now.bottom - now.top) * factor)};
    monitor_dpi = dpi;
    SendMessageW(host_window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    record({{"what", "icons"}, {"big", iconSize(ICON_BIG)}, {"small", iconSize(ICON_SMALL)}});
    rasterization_scale *= factor;
    if (current_controller != nullptr) current_controller->raiseScaleChanged();
}

// Plays the steps whose time has come. Called when the page starts or ends
// loading, and from a timer for the awaits.
void advance() {
    static bool running = false;
    if (running) return;
    running = true;
    while (!steps.empty()) {
        View* view = current_view;
        if (view == nullptr && successor) {
            handOver();
            break;
        }
        Step step = steps.front();
        Page page = view == nullptr ? Page::none : view->page;
        bool ready = page == Page::loaded;
        if (step.verb == "drop") ready |= page == Page::loading || page == Page::interactive;
        if (step.verb == "send" || step.verb == "await-reply") ready |= page == Page::interactive;
        if (!ready) break;
        if (step.verb == "pause" || step.verb.starts_with("await-")) {
            if (step_since == 0) step_since = GetTickCount64();
            ULONGLONG waited = GetTickCount64() - step_since;
            if (step.verb == "pause" && waited < std::stoull(step.argument)) break;
            if (step.verb != "pause" && !awaitDone(step)) {
                if (waited < 10000) break;
                record({{"what", "timeout"}, {"step", step.verb + " " + step.argument}});
            }
        }
        steps.pop_front();
        step_since = 0;
        auto hold = ComPtr<View>::share(view);
        if (step.verb == "drop") {
            view->dropLink(widen(step.argument));
        } else if (step.verb == "send") {
            view->send(step.argument);
        } else if (step.verb == "crash-renderer") {
            view->crash(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        } else if (step.verb == "crash-renderer-late") {
            view->crash(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, true);
        } else if (step.verb == "hang") {
            view->hang(step.argument.empty() ? 0 : GetTickCount64() + std::stoull(step.argument));
            SetTimer(task_window, kHangTimer, 100, nullptr);
        } else if (step.verb == "dpi-changed") {
            changeDpi(static_cast<UINT>(std::stoul(step.argument)));
        } else if (step.verb == "crash-browser") {
            view->crash(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        } else if (step.verb == "minimize") {
            ShowWindow(host_window, SW_MINIMIZE);
            record({{"what", "minimized"}, {"iconic", IsIconic(host_window) != FALSE}});
        } else if (step.verb == "signal") {
            if (signal_callback != nullptr) signal_callback(step.argument.c_str());
        } else if (step.verb == "await-restored") {
            record({{"what", "window"},
                    {"iconic", IsIconic(host_window) != FALSE},
                    {"foreground", GetForegroundWindow() == host_window}});
        } else if (step.verb == "update-runtime") {
            updateRuntime(step.argument);
        } else if (step.verb == "start-child") {
            startChild();
        }
    }
    running = false;
}

}  // namespace

// Sets the script; see the head of this file.
extern "C" __declspec(dllexport) void StandInPlay(const char* script) {
    scripted = true;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::size_t space = line.find(' ');
        Step step{line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)};
        if (step.verb == "fail-environment") {
            environment_failures = std::stoi(step.argument);
        } else if (step.verb == "fail-controller") {
            std::istringstream words(step.argument);
            std::string error;
            std::string more;
            words >> error >> more;
            HRESULT result = resultNamed(error);
            if (result == kProductUninstalled) {
                controller_failures.push_back({result, more});
            } else {
                controller_failures.insert(controller_failures.end(), more.empty() ? 1 : std::stoi(more),
                                           ControllerFailure{result, ""});
            }
        } else if (step.verb == "rasterization-scale") {
            rasterization_scale = std::stod(step.argument);
        } else {
            steps.push_back(std::move(step));
        }
    }
}

// Called on the window's thread by the step "signal NAME".
extern "C" __declspec(dllexport) void StandInOnSignal(void (*callback)(const char* name)) {
    // One callback at a time: a new one replaces the last, and null turns signals off.
    signal_callback = callback;
}

// What the host did, as a JSON array; valid until the next call.
extern "C" __declspec(dllexport) const char* StandInRecord() {
    static std::string text;
    Json all;
    {
        std::lock_guard lock(record_mutex);
        all = records;
    }
    if (successor)
        for (Json& entry : Json::parse(successor->recorded())) all.push_back(std::move(entry));
    text = all.dump();
    return text.c_str();
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown*,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    std::wstring line = std::to_wstring(check_running_instance ? 1 : 0) + L" " + std::to_wstring(runtime_type) + L" " +
                        (user_data_folder == nullptr ? L"(null)" : user_data_folder) + L"\n";
    std::string text = narrow(line);
    std::wstring calls = ownFolder() + L"\\calls.txt";
    if (FILE* file = _wfopen(calls.c_str(), L"ab")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    // The documented errors of a thread that is not in a single-threaded
    // apartment.
    APTTYPE apartment{};
    APTTYPEQUALIFIER qualifier{};
    HRESULT com = CoGetApartmentType(&apartment, &qualifier);
    if (com == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
    if (SUCCEEDED(com) && apartment != APTTYPE_STA && apartment != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
    if (!scripted) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (retired) return kProductUninstalled;
    runtime_thread = GetCurrentThreadId();

    std::optional<std::string> background = variable(kBackgroundVariable);
    bool fails = environment_failures > 0;
    if (fails) --environment_failures;
    record({{"what", "environment"},
            {"runtime", narrow(versionFolder().filename().wstring())},
            {"background", background.value_or("")},
            {"failed", fails}});
    auto done = ComPtr<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
    later([done, fails] {
        if (fails) {
            // A previous browser on the same data folder is still closing.
            done->Invoke(kInvalidState, nullptr);
            return;
        }
        auto environment = ComPtr<Environment>::adopt(new Environment);
        done->Invoke(S_OK, environment.get());
    });
    return S_OK;
}
