// The floor for the start-up benchmark: a bare WebKitGTK window that loads a
// page which posts one message; prints "answered" and ends when it arrives.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::puts("answered");
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 840, 500);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(onMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!DOCTYPE html><html><body><div id=\"app\"></div><script>"
                              "window.webkit.messageHandlers.bench.postMessage('GetState');</script></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}
