#include "startup_probe.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace zorvik::startup_probe {
namespace {

// The phases in the order start-up reaches them.
enum Phase {
    kMain,
    kWindowShown,
    kPageStarted,
    kPageLoaded,
    kBridgeReady,
    kGetStateCalled,
    kGetStateAnswered,
    kReplyInPage,
    kFormInDocument,
    kFormFrame,
    kFormPainted,
    kPhases
};
constexpr std::array<const char*, kPhases> kPhaseNames = {
    "main",
    "window_shown",
    "page_started",
    "page_loaded",
    "bridge_ready",
    "getstate_called",
    "getstate_answered",
    "reply_in_page",
    "form_in_document",
    "form_frame",
    "form_painted",
};

// Runs in the page before its own script: tells the probe, through the
// bridge, when the sign-in form is in the document. The next time the view
// draws after that message, the form is on the screen.
// It also notes (in the page's clock, which is the system's) when the page
// started loading, when the first reply reached the page, when the form was
// in the document and when the page's next frame began (should that message
// come before the draw). Where the probe was asked for a copy of the page,
// the form's message carries the document as it then stands.
constexpr std::string_view kFormWatcher =
    "(function(){var seen=false,replied=0,z=window.__zorvik,receive=z&&z.receive;"
    "if(receive)z.receive=function(m){if(!replied&&m&&m.type==='reply')replied=Date.now();return receive(m);};"
    "var observer=new MutationObserver(function(){"
    "if(seen||!document.querySelector('form'))return;seen=true;observer.disconnect();"
    "window.backend.Probe.FormShown(replied,Date.now(),performance.timing.navigationStart,"
    "window.__zorvikProbeCopy?document.documentElement.outerHTML:null);"
    "requestAnimationFrame(function(){window.backend.Probe.FormFrame(Date.now());});});"
    "observer.observe(document.documentElement,{childList:true,subtree:true});})();\n";

// The page's script with the form watcher in front. WebKit keeps its own copy
// once the window has added it, so this one is dropped when the page starts
// loading: the launcher itself holds no such copy, and the probe's must not
// count against the launcher's memory.
std::string watched_script;

std::mutex mutex;
std::array<double, kPhases> reached{};
long peak_kib = 0;
bool form_shown = false;
// Where the copy of the page goes, when one was asked for.
const char* page_copy = nullptr;

double now() {
    timespec time{};
    clock_gettime(CLOCK_REALTIME, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The peak resident memory of this process so far (VmHWM), in KiB.
long peakResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Notes `phase` at the time the page gave as its argument `index`, in
// milliseconds of the system's clock (the page's Date.now()); 0 means never.
void noteFromPage(const shell::Json& args, std::size_t index, Phase phase) {
    if (!args.is_array() || args.size() <= index || !args[index].is_number()) return;
    const double ms = args[index].get<double>();
    std::lock_guard lock(mutex);
    if (ms > 0 && reached[phase] == 0) reached[phase] = ms / 1000;
}

void note(Phase phase) {
    std::lock_guard lock(mutex);
    if (reached[phase] == 0) reached[phase] = now();
}

[[noreturn]] void finish(int status) {
    std::lock_guard lock(mutex);
    for (int phase = 0; phase < kPhases; ++phase) {
        if (reached[phase] != 0) std::printf("phase %s %.6f\n", kPhaseNames[phase], reached[phase]);
    }
    std::printf("hwm %ld\n", peak_kib);
    std::fflush(stdout);
    platform::exitNow(status);
}

gboolean onMapEvent(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    if (GTK_IS_WINDOW(g_value_get_object(&params[0]))) note(kWindowShown);
    return TRUE;
}

gboolean onDraw(GtkWidget*, cairo_t*, gpointer);

// GTK emits "draw" only to widgets with a handler connected (an emission
// hook does not count), so the view gets one when its page starts loading.
gboolean onLoadChanged(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&params[1]));
    if (event == WEBKIT_LOAD_STARTED) {
        g_signal_connect(g_value_get_object(&params[0]), "draw", G_CALLBACK(onDraw), nullptr);
        std::string().swap(watched_script);
    }
    if (event == WEBKIT_LOAD_FINISHED) note(kPageLoaded);
    return TRUE;
}

// Every message from the page passes here, on the main thread, before the
// shell's own handler sees it.
gboolean onScriptMessage(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    auto* result = static_cast<WebKitJavascriptResult*>(g_value_get_boxed(&params[1]));
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return TRUE;
    gchar* text = jsc_value_to_string(value);
    shell::Json message = shell::Json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object()) return TRUE;
    std::string type = message.value("type", "");
    std::string name = message.value("name", "");
    if (type == "ready") note(kBridgeReady);
    if (type == "call" && name == "Launcher.GetState") note(kGetStateCalled);
    if (type == "call" && name == "Probe.FormShown") {
        // Written here, on the main thread, so that it is complete before the
        // draw that ends the process.
        const shell::Json& args = message["args"];
        if (page_copy != nullptr && args.is_array() && args.size() > 3 && args[3].is_string()) {
            std::ofstream(page_copy, std::ios::binary) << args[3].get_ref<const std::string&>();
        }
        std::lock_guard lock(mutex);
        form_shown = true;
    }
    return TRUE;
}

gboolean onDraw(GtkWidget*, cairo_t*, gpointer) {
    {
        std::lock_guard lock(mutex);
        if (!form_shown) return FALSE;
    }
    note(kFormPainted);
    finish(0);
}

void hook(GType type, const char* signal, GSignalEmissionHook function) {
    // Emission hooks need the signal, which exists once the class does.
    g_type_class_unref(g_type_class_ref(type));
    g_signal_add_emission_hook(g_signal_lookup(signal, type), 0, function, nullptr, nullptr);
}

}  // namespace

void install(shell::Runtime& runtime, Launcher& launcher, shell::WindowSettings& settings) {
    note(kMain);
    runtime.bind("Launcher.GetState", [&launcher](const shell::Json&) -> Result<shell::Json> {
        shell::Json state = launcher.GetState();
        note(kGetStateAnswered);
        std::lock_guard lock(mutex);
        peak_kib = peakResidentKib();
        return state;
    });
    runtime.bind("Probe.FormShown", [](const shell::Json& args) -> Result<shell::Json> {
        noteFromPage(args, 0, kReplyInPage);
        noteFromPage(args, 1, kFormInDocument);
        noteFromPage(args, 2, kPageStarted);
        return shell::Json();
    });
    runtime.bind("Probe.FormFrame", [](const shell::Json& args) -> Result<shell::Json> {
        noteFromPage(args, 0, kFormFrame);
        return shell::Json();
    });

    page_copy = std::getenv("ZORVIK_PROBE_PAGE_COPY");
    watched_script = (page_copy != nullptr ? "window.__zorvikProbeCopy=true;" : "") + std::string(kFormWatcher) +
                     std::string(settings.script);
    settings.script = watched_script;

    // The window's own gtk_init_check finds GTK ready; without a display it
    // fails there as it would have.
    if (gtk_init_check(nullptr, nullptr)) {
        hook(GTK_TYPE_WIDGET, "map-event", onMapEvent);
        hook(WEBKIT_TYPE_WEB_VIEW, "load-changed", onLoadChanged);
        hook(WEBKIT_TYPE_USER_CONTENT_MANAGER, "script-message-received", onScriptMessage);
    }

    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::puts("error: the sign-in form was not painted within 30 seconds");
        finish(1);
    }).detach();
}

}  // namespace zorvik::startup_probe
