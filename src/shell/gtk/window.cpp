#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <utility>

#include "core/log.h"
#include "shell/bridge_js.h"
#include "shell/page_channel.h"
#include "shell/window.h"

namespace zorvik::shell {

namespace {

// Messages for the page wait in the channel and are evaluated in the view
// on the main thread once the page (and the bridge with it) has loaded.
// Closing and bringing the window forward go through the main loop too.
class WebViewTransport final : public Transport {
public:
    explicit WebViewTransport(WebKitWebView* view)
        : view_(view), channel_([this] { return runOnMain(&WebViewTransport::deliverOnMain); }) {}

    void post(std::string message) override { channel_.post(std::move(message)); }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            close_requested_ = true;
        }
        runOnMain(&WebViewTransport::closeOnMain);
    }

    bool present() override {
        {
            std::lock_guard lock(mutex_);
            if (view_ == nullptr) return false;
        }
        runOnMain(&WebViewTransport::presentOnMain);
        return true;
    }

    // Main thread: the page has loaded; deliver what waited for it.
    void pageLoaded() { channel_.pageLoaded(); }

    // Main thread: the window is gone (it is called as the window is
    // destroyed, before the loop ends); nothing more is delivered.
    void detach() {
        std::lock_guard lock(mutex_);
        view_ = nullptr;
        channel_.close();
    }

private:
    // Always through the main loop: g_main_context_invoke could run the
    // callback on the calling thread when the loop is not running yet.
    bool runOnMain(gboolean (*callback)(gpointer)) {
        g_idle_add(callback, this);
        return true;
    }

    WebKitWebView* view() {
        std::lock_guard lock(mutex_);
        return view_;
    }

    GtkWindow* window() {
        WebKitWebView* shown = view();
        GtkWidget* toplevel = shown == nullptr ? nullptr : gtk_widget_get_toplevel(GTK_WIDGET(shown));
        return toplevel != nullptr && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    }

    static gboolean deliverOnMain(gpointer self_pointer) {
        auto* self = static_cast<WebViewTransport*>(self_pointer);
        self->channel_.deliver([self](const std::string& message) {
            if (WebKitWebView* view = self->view()) {
                std::string script = "window.__zorvik&&window.__zorvik.receive(" + message + ");";
                webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            }
            return true;
        });
        return G_SOURCE_REMOVE;
    }

    static gboolean closeOnMain(gpointer self_pointer) {
        if (GtkWindow* window = static_cast<WebViewTransport*>(self_pointer)->window()) gtk_window_close(window);
        return G_SOURCE_REMOVE;
    }

    // A window asked to close is not brought forward any more.
    static gboolean presentOnMain(gpointer self_pointer) {
        auto* self = static_cast<WebViewTransport*>(self_pointer);
        {
            std::lock_guard lock(self->mutex_);
            if (self->close_requested_) return G_SOURCE_REMOVE;
        }
        if (GtkWindow* window = self->window()) gtk_window_present(window);
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    WebKitWebView* view_;
    bool close_requested_ = false;
    PageChannel channel_;
};

struct WindowState {
    Runtime* runtime;
    WebViewTransport* transport;
    bool page_requested = false;
};

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        consolef("shell: dropped a message from the page that is not text");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    state->runtime->receive(text);
    g_free(text);
}

// Only the fixed page itself may load; every other navigation and every new
// window is refused, so nothing the page does can show another page.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = webkit_uri_request_get_uri(request);
            if (!state->page_requested && g_strcmp0(uri, "about:blank") == 0) {
                state->page_requested = true;
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// From the window's destruction on, a later start is told that the window
// is gone, so that it waits for this launcher to end rather than hand over.
void onDestroy(GtkWidget*, gpointer transport) {
    static_cast<WebViewTransport*>(transport)->detach();
    gtk_main_quit();
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WindowState*>(data)->transport->pageLoaded();
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

void addScript(WebKitUserContentManager* manager, std::string_view source) {
    std::string text(source);
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// The view shows one small page held in memory and never navigates, so a
// cache only costs memory, and the engine need not prepare what the page
// never uses: media, WebGL, WebRTC, storage, full screen, the back-forward
// cache. The page is drawn without GPU compositing, which spares the web
// process a GL context at start-up and draws the page the same.
void disableUnusedFeatures(WebKitWebView* view, WebKitSettings* web_settings) {
    webkit_web_context_set_cache_model(webkit_web_view_get_context(view), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(web_settings, FALSE);
    webkit_settings_set_enable_webaudio(web_settings, FALSE);
    webkit_settings_set_enable_media(web_settings, FALSE);
    webkit_settings_set_enable_media_stream(web_settings, FALSE);
    webkit_settings_set_enable_mediasource(web_settings, FALSE);
    webkit_settings_set_enable_encrypted_media(web_settings, FALSE);
    webkit_settings_set_enable_media_capabilities(web_settings, FALSE);
    webkit_settings_set_enable_webrtc(web_settings, FALSE);
    webkit_settings_set_enable_page_cache(web_settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(web_settings, FALSE);
    webkit_settings_set_enable_html5_database(web_settings, FALSE);
    webkit_settings_set_enable_fullscreen(web_settings, FALSE);
    webkit_settings_set_enable_2d_canvas_acceleration(web_settings, FALSE);
}

GList* loadIcons(const std::vector<std::string_view>& icons) {
    GList* list = nullptr;
    for (std::string_view png : icons) {
        // Named, so that GdkPixbuf need not load the MIME database to sniff it.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) continue;
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                list = g_list_append(list, g_object_ref(pixbuf));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    return list;
}

}  // namespace

Status runWindow(const WindowSettings& settings, Runtime& runtime, const Hooks& hooks) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
    if (!settings.resizable) gtk_widget_set_size_request(window, settings.width, settings.height);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    g_object_unref(manager);

    GdkRGBA background{};
    if (gdk_rgba_parse(&background, settings.background.c_str())) {
        background.alpha = 1.0;
        webkit_web_view_set_background_color(view, &background);
    }
    WebKitSettings* web_settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(web_settings, settings.inspector);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    disableUnusedFeatures(view, web_settings);

    // Other threads may still post after the window is gone; the transport
    // outlives the loop so that their queued callbacks never dangle.
    auto* transport = new WebViewTransport(view);
    auto* state = new WindowState{&runtime, transport};

    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), transport);
    g_signal_connect(manager, "script-message-received::zorvik", G_CALLBACK(onScriptMessage), state);
    webkit_user_content_manager_register_script_message_handler(manager, "zorvik");
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), state);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), state);
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);

    for (PagePart part : kPageParts) {
        switch (part) {
            case PagePart::bridge:
                addScript(manager, bridgeScript());
                break;
            case PagePart::style:
                addScript(manager, styleScript(settings.style));
                break;
            case PagePart::script:
                addScript(manager, settings.script);
                break;
        }
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    runtime.attach(transport);
    if (hooks.start) hooks.start(runtime);

    // The page starts loading (and the web process starting) first; the
    // icons are decoded meanwhile, still before the window is shown.
    webkit_web_view_load_html(view, std::string(kPage).c_str(), "about:blank");
    if (GList* icons = loadIcons(settings.icons)) {
        gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        g_list_free_full(icons, g_object_unref);
    }
    gtk_widget_show_all(window);
    gtk_main();

    // The loop ends only through the window's destruction, which detached
    // the transport.
    runtime.attach(nullptr);
    if (hooks.end) hooks.end();
    return {};
}

}  // namespace zorvik::shell
