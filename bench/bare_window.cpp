// The floor for the start-up benchmark: a bare WebKitGTK window that loads a
// page which posts one message. It notes the wall-clock time when its main
// function starts, when the window is shown, when the page started loading
// (the page's own clock, sent in the message), when the page has loaded, when
// the message arrives and when the view next draws, then prints them as
// "phase NAME SECONDS" lines with "hwm KIB" (the peak resident memory when
// the message arrived) and ends.
//
//   bench-bare-window [PAGE]
//
// The page is empty, or the HTML document in the file PAGE (the launcher's
// page as the probe copied it, without its scripts): the message then goes
// at the end of its body.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Phases {
    double main = 0;
    double window_shown = 0;
    double page_started = 0;
    double page_loaded = 0;
    double message = 0;
    double painted = 0;
    long peak_kib = 0;
};

Phases phases;

double now() {
    timespec time{};
    clock_gettime(CLOCK_REALTIME, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

long peakResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

gboolean onMapEvent(GtkWidget*, GdkEvent*, gpointer) {
    if (phases.window_shown == 0) phases.window_shown = now();
    return FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED && phases.page_loaded == 0) phases.page_loaded = now();
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    if (phases.message != 0) return;
    phases.message = now();
    gchar* started = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    phases.page_started = std::atof(started) / 1000;
    g_free(started);
    phases.peak_kib = peakResidentKib();
}

// The first draw after the message: the page, its script run, on the screen.
gboolean onDraw(GtkWidget*, cairo_t*, gpointer) {
    if (phases.message == 0) return FALSE;
    phases.painted = now();
    std::printf("phase main %.6f\nphase window_shown %.6f\n", phases.main, phases.window_shown);
    std::printf("phase page_started %.6f\nphase page_loaded %.6f\n", phases.page_started, phases.page_loaded);
    std::printf("phase getstate_answered %.6f\nphase form_painted %.6f\n", phases.message, phases.painted);
    std::printf("hwm %ld\n", phases.peak_kib);
    std::fflush(stdout);
    std::_Exit(0);
}

// The page to show: empty, or the document in `file`, with the message at the
// end of its body.
std::string page(const char* file) {
    const std::string message =
        "<script>window.webkit.messageHandlers.bench.postMessage(String(performance.timing.navigationStart));"
        "</script>";
    if (file == nullptr) return "<!DOCTYPE html><html><body><div id=\"app\"></div>" + message + "</body></html>";
    std::ifstream in(file);
    std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t end = document.rfind("</body>");
    if (!in || end == std::string::npos) {
        std::fprintf(stderr, "%s: not an HTML document with a body\n", file);
        std::exit(1);
    }
    return "<!DOCTYPE html>" + document.insert(end, message);
}

}  // namespace

int main(int argc, char** argv) {
    phases.main = now();
    const std::string shown = page(argc > 1 ? argv[1] : nullptr);
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 840, 500);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapEvent), nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(onMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(view, "draw", G_CALLBACK(onDraw), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), shown.c_str(), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}
