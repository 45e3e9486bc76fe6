#include "velm_ui/shell/gtk/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "velm_ui/shell/navigation.h"

extern char** environ;

namespace korvane::shell {

namespace {

std::atomic<bool> gtkRunning{false};
GtkWidget* mainWindow = nullptr;  // GTK thread only

struct CloseState {
    std::function<bool()> beforeClose;
    bool forced = false;
};

// Runs `fn` on the GTK thread and waits for it.
void onGtkThread(const std::function<void()>& fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    struct Call {
        const std::function<void()>* fn;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    } call{&fn, {}, {}, false};
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* c = static_cast<Call*>(p);
            (*c->fn)();
            {
                std::lock_guard lock(c->mu);
                c->done = true;
            }
            c->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mu);
    call.cv.wait(lock, [&] { return call.done; });
}

void openExternally(const std::string& uri) {
    // An argument vector, never a command line: the address cannot become a command.
    const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        // GLib reaps it in the main loop.
        g_child_watch_add(
            pid, +[](GPid, gint, gpointer) {}, nullptr);
    }
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* origin = static_cast<std::string*>(data);
    auto* nav =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && sameOrigin(u, *origin)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (externalLink(u)) openExternally(u);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

class GtkDialogs : public Dialogs {
  public:
    void Warning(const std::string& title, const std::string& message) override {
        onGtkThread([&] {
            GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(mainWindow), GTK_DIALOG_MODAL,
                                                  GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", message.c_str());
            gtk_window_set_title(GTK_WINDOW(d), title.c_str());
            gtk_dialog_run(GTK_DIALOG(d));
            gtk_widget_destroy(d);
        });
    }
    base::Result<std::string> OpenFile(const std::string& title,
                                       const std::vector<FileFilter>& filters) override {
        return choose(title, GTK_FILE_CHOOSER_ACTION_OPEN, "", filters);
    }
    base::Result<std::string> SaveFile(const std::string& title, const std::string& defaultName,
                                       const std::vector<FileFilter>& filters) override {
        return choose(title, GTK_FILE_CHOOSER_ACTION_SAVE, defaultName, filters);
    }

  private:
    base::Result<std::string> choose(const std::string& title, GtkFileChooserAction action,
                                     const std::string& name, const std::vector<FileFilter>& filters) {
        std::string chosen;
        onGtkThread([&] {
            GtkFileChooserNative* d = gtk_file_chooser_native_new(
                title.c_str(), GTK_WINDOW(mainWindow), action,
                action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open", "_Cancel");
            GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
            if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
                if (!name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
            }
            for (const auto& f : filters) {
                GtkFileFilter* ff = gtk_file_filter_new();
                gtk_file_filter_set_name(ff, f.DisplayName.c_str());
                for (const auto& p : f.Patterns) gtk_file_filter_add_pattern(ff, p.c_str());
                gtk_file_chooser_add_filter(fc, ff);
            }
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
                if (char* path = gtk_file_chooser_get_filename(fc)) {
                    chosen = path;
                    g_free(path);
                }
            }
            g_object_unref(d);
        });
        return chosen;
    }
};

}  // namespace

void quitWindow() {
    if (!gtkRunning.load()) return;
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
            if (mainWindow) gtk_widget_destroy(mainWindow);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void startDragWindow() {
    if (!gtkRunning.load()) return;
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
            if (!mainWindow) return G_SOURCE_REMOVE;
            GdkWindow* gw = gtk_widget_get_window(mainWindow);
            GdkDevice* pointer =
                gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
            gint x = 0, y = 0;
            GdkModifierType mask{};
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
            // The page asks after the press; when the button is already up there is nothing to move.
            if (mask & GDK_BUTTON1_MASK) {
                gtk_window_begin_move_drag(GTK_WINDOW(mainWindow), 1, x, y, GDK_CURRENT_TIME);
            }
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

bool runWindow(const WindowRun& run, std::string& error) {
    if (!gtk_init_check(nullptr, nullptr)) {
        error = "cannot open a window: no display";
        return false;
    }
    // GTK takes the user's locale; numbers in files and messages are always read and written in C.
    std::setlocale(LC_NUMERIC, "C");

    const WindowOptions& w = run.window;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    mainWindow = win;
    gtk_window_set_title(GTK_WINDOW(win), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.minWidth;
    hints.min_height = w.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(win), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), !w.frameless);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);

    GtkWidget* view = webkit_web_view_new();
    GdkRGBA bg{w.bgRed / 255.0, w.bgGreen / 255.0, w.bgBlue / 255.0, w.bgAlpha};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    std::string origin = run.origin;
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), &origin);
    if (!w.contextMenu) {
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) -> gboolean { return TRUE; }),
                         nullptr);
    }
    gtk_container_add(GTK_CONTAINER(win), view);

    CloseState close{run.beforeClose};
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         auto* c = static_cast<CloseState*>(p);
                         return c->beforeClose && c->beforeClose() ? TRUE : FALSE;
                     }),
                     &close);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         mainWindow = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    // SIGINT and SIGTERM end the window the way a close does, without asking.
    auto quit = +[](gpointer) -> gboolean {
        if (mainWindow) gtk_widget_destroy(mainWindow);
        return G_SOURCE_CONTINUE;
    };
    guint sigint = g_unix_signal_add(SIGINT, quit, nullptr);
    guint sigterm = g_unix_signal_add(SIGTERM, quit, nullptr);

    if (run.onReady) run.onReady();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), run.url.c_str());
    gtk_widget_show_all(win);
    gtkRunning = true;
    gtk_main();
    gtkRunning = false;
    g_source_remove(sigint);
    g_source_remove(sigterm);
    return true;
}

Dialogs* newGtkDialogs() { return new GtkDialogs(); }

}  // namespace korvane::shell

extern "C" __attribute__((visibility("default"))) const korvane::shell::WindowModule*
korvane_window_module() {
    static const korvane::shell::WindowModule module{korvane::shell::runWindow, korvane::shell::quitWindow,
                                                     korvane::shell::newGtkDialogs,
                                                     korvane::shell::startDragWindow};
    return &module;
}
