/*
 * Runs a GTK 3 window around a WebKit view whose pages, images and commands are all served from
 * inside the process. The entry point claims the single instance, then queues a setup step that
 * builds the state, the dispatcher and the window once the main loop turns. Page messages and
 * image requests go to the dispatcher or the plug-in commands, which may answer from other
 * threads, so answers and events are posted back to the main thread before they touch GTK or
 * WebKit. The window and view pointers are null until setup has built them and again after the
 * window is destroyed.
 */
#include "app/shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/app_config.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/shell/plugins.h"
#include "app/shell/single_instance.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::shell {

extern const std::string_view kBridgeScript;

namespace json = trevanoke::base::json;

namespace {

constexpr const char* kAppScheme = "pelquora-app";
constexpr const char* kAppOrigin = "pelquora-app://localhost";
constexpr const char* kAppPrefix = "pelquora-app://localhost/";
constexpr const char* kImageScheme = "pelquora-img";
constexpr const char* kImagePrefix = "pelquora-img://localhost/";

// Runs a function on the GTK main thread.
void on_main_thread(std::function<void()> fn) {
  // The function moves to the heap because the caller has usually returned by the time the loop
  // runs it. It is queued even when the caller is already on the main thread, so it never runs
  // before this call returns. The destroy notify passed below frees the box once the source is
  // removed.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the function run once and triggers the delete; continuing
        // would call it again on each turn of the loop.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Answers one scheme request from memory and must run on the main thread. The request stays the
// caller's: a caller that took a reference in order to answer later has to drop it afterwards.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& mime,
                    std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  // g_bytes_new copies the body, so the string may die when this function returns while WebKit is
  // still reading the stream.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The response takes ownership of these headers when they are set, which is why they have no
  // matching unref below.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Tests the page the view shows at this moment, so callers ask again for each request or message.
// A view that has loaded nothing has a null URI and counts as not ours.
bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && g_str_has_prefix(uri, kAppPrefix);
}

class WindowShell;

}  // namespace

// The event sink and the plug-in host of the window.
class WindowShellSink final : public EventSink {
 public:
  // The payload is spliced into the script as it is, so it must already be valid JSON, while the
  // name is quoted here. Emitting "drag-leave" with "null" runs __emit("drag-leave",null). The
  // leading && test turns the call into nothing on a page where the bridge object does not exist.
  void emit(std::string_view name, std::string payload_json) override {
    std::string script = "window.__PELQUORA__&&window.__PELQUORA__.__emit(";
    json::append_quoted(script, name);
    script += ",";
    script += payload_json;
    script += ");";
    on_main_thread([this, script = std::move(script)] {
      // The view is looked up when the script runs, not when the event is emitted, so an event
      // still queued when the window is destroyed is dropped.
      std::lock_guard lock(mutex_);
      if (view_) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
  }
  void set_view(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    view_ = view;
  }

 private:
  std::mutex mutex_;
  WebKitWebView* view_ = nullptr;
};

namespace {

// Lives on the stack of run_window_application and is handed to the GTK and WebKit callbacks as a
// raw pointer, so it has to outlast the main loop. Its members are used on the main thread.
struct Shell : PluginHost {
  WindowRunOptions options;
  // Shared, because the setup step and the dispatcher are given the same sink.
  std::shared_ptr<WindowShellSink> sink = std::make_shared<WindowShellSink>();
  std::shared_ptr<AppState> state;
  // Null until setup has succeeded; the image and message handlers test it before use.
  std::unique_ptr<Dispatcher> dispatcher;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_code = 0;
  // True between the first motion of a file drag and its leave or drop. It makes the first motion
  // a "drag-enter" and later ones "drag-over".
  bool drag_inside = false;

  void focus_main_window() {
    // A second launch can arrive before setup has built the window or after it was destroyed;
    // there is nothing to raise then.
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  // ---- Dialogs ----
  void dialog(std::string_view command, std::string args_json, PluginReply reply) override {
    // The command is a view into the caller's text, so it is copied before the work is queued. The
    // reply is called on the main thread after the user has closed the dialog.
    std::string cmd(command);
    on_main_thread([this, cmd, args_json = std::move(args_json), reply = std::move(reply)] {
      reply(run_dialog(cmd, args_json));
    });
  }

  // Runs the dialog to its end and returns the result as JSON text. The run calls spin a nested
  // main loop, so queued events and answers are still handled while the dialog is open.
  PluginResult run_dialog(const std::string& cmd, const std::string& args_json) {
    auto doc =
        json::parse(args_json.empty() ? std::string_view("{}") : std::string_view(args_json));
    if (!doc || !doc->is_object()) {
      return std::unexpected(std::string("invalid args for command `" + cmd + "`"));
    }
    // A missing key and a value of the wrong type both give the fallback, so a badly typed option
    // never fails the command.
    auto text_of = [](const json::Value* v, std::string fallback = {}) {
      return v && v->is_string() ? v->as_string() : fallback;
    };
    auto bool_of = [](const json::Value* v) { return v && v->is_bool() && v->as_bool(); };
    GtkWindow* parent = GTK_WINDOW(window);
    if (cmd == "message") {
      std::string kind = text_of(doc->find("kind"), "info");
      std::string buttons = text_of(doc->find("buttons"), "Ok");
      GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                            : kind == "error" ? GTK_MESSAGE_ERROR
                                              : GTK_MESSAGE_INFO;
      GtkButtonsType bt = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                          : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                : GTK_BUTTONS_OK;
      // The message goes through "%s" so that a percent sign in the page's text is not read as a
      // format directive.
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, bt, "%s",
                                            text_of(doc->find("message")).c_str());
      std::string title = text_of(doc->find("title"));
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      int response = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      // Closing the dialog without pressing a button gives another response code and so counts as
      // "false", the same as Cancel or No.
      return std::string(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true"
                                                                                     : "false");
    }
    if (cmd != "open" && cmd != "save") {
      return std::unexpected("Command plugin:dialog|" + cmd +
                             " is not available in this window shell");
    }
    const json::Value* opts = doc->find("options");
    // Stands in for absent or malformed options so that the lookups below need no null test. It
    // must live as long as opts, which may point to it.
    json::Value empty = json::Value::object();
    if (!opts || !opts->is_object()) opts = &empty;
    bool directory = bool_of(opts->find("directory"));
    // Saving yields a single path, so "multiple" is ignored there, as "directory" is in the choice
    // of action below.
    bool multiple = cmd == "open" && bool_of(opts->find("multiple"));
    GtkFileChooserAction action = cmd == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory   ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_of(opts->find("title"), cmd == "save" ? "Save" : "Open");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, action, cmd == "save" ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (cmd == "save") gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    std::string default_path = text_of(opts->find("defaultPath"));
    if (!default_path.empty()) {
      if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(fc, default_path.c_str());
      } else if (cmd == "save") {
        gtk_file_chooser_set_current_name(fc, default_path.c_str());
      } else {
        gtk_file_chooser_set_filename(fc, default_path.c_str());
      }
    }
    if (const json::Value* filters = opts->find("filters"); filters && filters->is_array()) {
      for (const json::Value& f : filters->as_array()) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_of(f.find("name"), "Files").c_str());
        if (const json::Value* exts = f.find("extensions"); exts && exts->is_array()) {
          for (const json::Value& e : exts->as_array()) {
            if (!e.is_string()) continue;
            std::string pattern = "*." + e.as_string();
            // Case-insensitive match of the extension.
            std::string ci = "*.";
            // GTK patterns are case-sensitive, so each letter becomes a two-letter set and other
            // characters stay: "mp4" gives "*.[mM][pP]4".
            for (char c : e.as_string()) {
              if (g_ascii_isalpha(c)) {
                ci += "[";
                ci.push_back(g_ascii_tolower(c));
                ci.push_back(g_ascii_toupper(c));
                ci += "]";
              } else {
                ci.push_back(c);
              }
            }
            // The extension "*" becomes the bare pattern "*", because "*.*" would leave out files
            // that have no dot in their name.
            gtk_file_filter_add_pattern(filter, e.as_string() == "*" ? "*" : ci.c_str());
          }
        }
        // The chooser takes over the new filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    // Stays "null" when the user cancels, which the page can tell apart from a chosen path.
    std::string out = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
      json::Writer w;
      GSList* files = gtk_file_chooser_get_filenames(fc);
      if (multiple) w.begin_array();
      bool any = false;
      for (GSList* it = files; it; it = it->next) {
        // The result's shape follows the request, not the number of files: one chosen file gives
        // "/a/b.png" as a plain string, but ["/a/b.png"] when "multiple" was set.
        if (!multiple && any) break;
        w.string(static_cast<const char*>(it->data));
        any = true;
      }
      if (multiple) w.end_array();
      // Both the list and the names in it belong to the caller; the writer has finished with them
      // by now.
      g_slist_free_full(files, g_free);
      if (any || multiple) out = w.take();
    }
    g_object_unref(chooser);
    return out;
  }

  // ---- Schemes ----
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!g_str_has_prefix(uri, kAppPrefix)) {
      finish_request(request, 404, "text/plain; charset=utf-8", "unknown host", {});
      return;
    }
    std::string path = uri + std::strlen(kAppOrigin);
    auto asset = lookup_asset(path, kAppOrigin);
    if (!asset) {
      finish_request(request, 404, "text/plain; charset=utf-8", "asset not found: " + path, {});
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Access-Control-Allow-Origin", asset->allow_origin}};
    // The policy header is sent only with assets that carry one.
    if (asset->content_security_policy) {
      headers.emplace_back("Content-Security-Policy", *asset->content_security_policy);
    }
    finish_request(request, 200, asset->mime, std::move(asset->body), headers);
  }

  static void on_image_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Images are served only to a view that is showing an application page, and not before setup
    // has made the dispatcher. The view is tested for null before its address is read.
    if (!self->dispatcher || !view || !is_app_page(view) || !g_str_has_prefix(uri, kImagePrefix)) {
      finish_request(request, 403, "text/plain; charset=utf-8", "refused", {});
      return;
    }
    ImageRequest ir;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    ir.method = method ? method : "GET";
    ir.uri = uri;
    std::string rest = uri + std::strlen(kImagePrefix);
    std::size_t q = rest.find('?');
    // The path is decoded after the split at "?", so an encoded "%3F" stays part of the path. For
    // "thumb/ab?max=420" the path is "thumb/ab" and the query "max=420". The query is passed on
    // undecoded, without any fragment.
    ir.path = percent_decode(rest.substr(0, q));
    if (q != std::string::npos) {
      ir.query = rest.substr(q + 1);
      std::size_t hash = ir.query.find('#');
      if (hash != std::string::npos) ir.query.resize(hash);
    }
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, h);
      const char* name;
      const char* value;
      while (soup_message_headers_iter_next(&it, &name, &value))
        ir.headers.emplace_back(name, value);
    }
    // The answer may come after this handler has returned, so the request is kept alive until the
    // posted function has finished it.
    g_object_ref(request);
    // Lets just the first answer through. A second one would finish the request again and drop a
    // reference that is already gone. The flag is shared because the callback is copyable and all
    // its copies must agree.
    auto once = std::make_shared<std::once_flag>();
    self->dispatcher->serve_image_protocol(std::move(ir), [request, once](ImageResponse r) {
      std::call_once(*once, [&] {
        on_main_thread([request, r = std::move(r)]() mutable {
          // The page and the images have different origins, so a script or an image element with
          // crossOrigin can read the result only if this header names the page's origin.
          r.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
          finish_request(request, r.status, r.content_type, std::move(r.body), r.headers);
          g_object_unref(request);
        });
      });
    });
  }

  // ---- IPC ----
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // Refuses messages that are not strings and those sent while the view shows another page. The
    // view is null once the window is destroyed.
    if (!self->view || !is_app_page(self->view) || !jsc_value_is_string(message)) {
      webkit_script_message_reply_return_error_message(reply,
                                                       "IPC refused: not an application page");
      return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    std::string text = raw ? raw : "";
    g_free(raw);
    // A message is the command's name, a newline, then its arguments as JSON. "cancel_active_job"
    // with no newline is all name and gets "{}". Only the first newline separates, so the
    // arguments may contain more.
    std::size_t nl = text.find('\n');
    std::string name = text.substr(0, nl);
    std::string args = nl == std::string::npos ? std::string("{}") : text.substr(nl + 1);

    JSCContext* context = jsc_value_get_context(message);
    // The answer can come long after this handler returns, so the context and the reply are both
    // held until then. Each answer releases both, which is why a message must be answered exactly
    // once.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // The reply's text is shared with every other caller until it becomes the page's string.
    auto answer = [reply, context](CommandResult r) {
      // Commands may finish on other threads, while the JavaScript value and the reply belong to
      // the main thread.
      on_main_thread([reply, context, r = std::move(r)] {
        if (r) {
          JSCValue* v = jsc_value_new_string(context, (*r)->c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, r.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    if (name.starts_with("plugin:")) {
      // The page was checked above, so the local-page argument is simply true. This object serves
      // as the host that shows the dialogs.
      run_plugin_command(name, std::move(args), true, self, [answer](PluginResult r) {
        if (r) {
          answer(reply_text(std::move(*r)));
        } else {
          answer(std::unexpected(std::move(r).error()));
        }
      });
    } else if (!self->dispatcher || !self->dispatcher->dispatch(name, std::move(args), answer)) {
      // Reached without a dispatcher or when dispatch returns false. The page then gets an error
      // in place of a promise that never settles.
      answer(std::unexpected("unknown command " + name));
    }
    return TRUE;
  }

  // ---- Navigation ----
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Response decisions are left to WebKit's default; only navigations and new windows are
    // decided here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // Just a plain navigation may stay in the view. A request for a new window is ignored even for
    // an application address, since the shell has one window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(kAppPrefix)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Anything else leaves the application's pages: web links go to the system, the rest is
    // dropped.
    if (webkit_navigation_action_is_user_gesture(action) && opener_url_allowed(target)) {
      (void)open_url_with_system(target);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- File drops ----
  static bool carries_files(GdkDragContext* ctx) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
  }
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint,
                                 gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // Drags without a URI list, such as text dragged inside the page, are left to the web view.
    if (!carries_files(ctx)) return FALSE;
    std::string pos = "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
    if (!self->drag_inside) {
      self->drag_inside = true;
      // The paths are empty here because this handler does not ask for the dragged data; they are
      // reported with "drag-drop".
      self->sink->emit("drag-enter", "{\"paths\":[],\"position\":" + pos + "}");
    } else {
      self->sink->emit("drag-over", "{\"position\":" + pos + "}");
    }
    // Returning FALSE lets the web view's own motion handler run as well.
    return FALSE;
  }
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (self->drag_inside) {
      self->drag_inside = false;
      self->sink->emit("drag-leave", "null");
    }
  }
  static void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y,
                           GtkSelectionData* sel, guint, guint time, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    gchar** uris = gtk_selection_data_get_uris(sel);
    // Data that holds no URIs is left to the web view's default handling.
    if (!uris) return;
    json::Writer w;
    w.begin_object();
    w.key("paths");
    w.begin_array();
    for (gchar** u = uris; *u; ++u) {
      gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
      if (path) {
        w.string(path);
        g_free(path);
      }
    }
    w.end_array();
    w.key("position");
    w.begin_object();
    w.key("x");
    w.i64(x);
    w.key("y");
    w.i64(y);
    w.end_object();
    w.end_object();
    g_strfreev(uris);
    self->drag_inside = false;
    self->sink->emit("drag-drop", w.take());
    // The page gets the paths; the web view must not open the dropped files itself.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
  }

  // ---- Window ----
  void create_window() {
    const MainWindowSettings& ws = application_settings().windows.front();
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registering as secure lets WebKit treat the schemes like https, and CORS lets a page of one
    // scheme fetch from the other.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kImageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kImageScheme);
    webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context, kImageScheme, on_image_scheme, this, nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "pelquora",
                                                                           nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::pelquora",
                     G_CALLBACK(on_script_message), this);
    std::string bridge(kBridgeScript);
    const char* allow[] = {"pelquora-app://localhost/*", nullptr};
    // The bridge is injected at document start, before the page's own scripts can look for it, and
    // only into the top frame of application pages.
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    // The view holds its own reference to the manager by now.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("PELQUORA_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, g_getenv("PELQUORA_CONSOLE") != nullptr);
    // GTK colour channels run from 0 to 1, so a stored 51 becomes 0.2.
    GdkRGBA bg{ws.background.r / 255.0, ws.background.g / 255.0, ws.background.b / 255.0,
               ws.background.a / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
    sink->set_view(view);

    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", ws.dark_theme,
                 nullptr);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ws.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ws.width, ws.height);
    GdkGeometry geometry{};
    geometry.min_width = ws.min_width;
    geometry.min_height = ws.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window),
                            ws.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_resizable(GTK_WINDOW(window), ws.resizable);
    gtk_window_set_role(GTK_WINDOW(window), ws.label.c_str());
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #141416; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The pointers are cleared before the loop is told to quit, so work still queued finds no view
    // instead of a destroyed one.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       self->sink->set_view(nullptr);
                       self->view = nullptr;
                       self->window = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    // Connected before the load begins, so the finished event cannot be missed.
    if (options.smoke) {
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    }
    webkit_web_view_load_uri(view, kAppPrefix);
    gtk_widget_show_all(window);
  }

  // ---- Smoke mode ----
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // The signal also fires for the earlier stages of a load; the probe needs the finished page.
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The text is the body of an async function, so it can await and return. It tries eval, a
    // known and an unknown command, an application image and a foreign one. Violations caused by
    // the first image are cut off the front of the list before the foreign ones are reported; an
    // empty list counts as 0, since splitting an empty string would give 1.
    static constexpr const char* kProbe = R"JS(
      const bridge = window.__PELQUORA__;
      let csp = "allowed";
      try { (0, eval)("1"); } catch (e) { csp = "blocked"; }
      let reply = null, error = null;
      try { reply = await bridge.invoke("cancel_active_job", {}); } catch (e) { error = String(e); }
      let unknown = null;
      try { await bridge.invoke("no_such_command", {}); } catch (e) { unknown = String(e); }
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const image = await new Promise((resolve) => {
        const img = new Image();
        img.crossOrigin = "anonymous";
        img.onload = () => resolve("loaded");
        img.onerror = () => resolve("error");
        img.src = bridge.imageUrl("thumb", "0123456789abcdef0123", "max=420");
      });
      await new Promise((resolve) => setTimeout(resolve, 50));
      const imageViolations = violations.join(",");
      // An image of any other origin is refused by the policy.
      await new Promise((resolve) => {
        const img = new Image();
        img.onload = img.onerror = resolve;
        img.src = "https://example.invalid/x.png";
      });
      await new Promise((resolve) => setTimeout(resolve, 50));
      const foreignViolations = violations.slice(imageViolations ? imageViolations.split(",").length : 0).join(",");
      return JSON.stringify({origin: location.origin, href: location.href,
                             transport: bridge ? bridge.transport : null, csp, reply, error,
                             unknown, imageBase: bridge ? bridge.imageBase : null, image,
                             imageViolations, foreignViolations});
    )JS";
    webkit_web_view_call_async_javascript_function(
        view, kProbe, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          // A null value means that the script threw or could not be run, and the error holds the
          // reason.
          if (value) {
            char* s = jsc_value_to_string(value);
            std::printf("smoke-result: %s\n", s);
            g_free(s);
            g_object_unref(value);
          } else {
            std::printf("smoke-error: %s\n", error ? error->message : "unknown");
            if (error) g_error_free(error);
          }
          std::fflush(stdout);
          gtk_main_quit();
        },
        data);
  }
};

}  // namespace

// Returns 2 without a display, 1 when setup fails, and 0 after a normal end or a hand-over to a
// running instance.
int run_window_application(int argc, char** argv, const WindowRunOptions& options) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Pelquora Editor: cannot open the display\n");
    return 2;
  }
  // Declared before the instance guard, so it is destroyed after it; the guard's callback refers
  // to the shell.
  Shell shell;
  shell.options = options;
  auto instance = SingleInstance::acquire(
      options.instance_name, argc, argv,
      [&shell](std::vector<std::string>, std::string) { shell.focus_main_window(); });
  if (!instance) return 0;  // the running instance took over

  // The setup step runs once the event loop has started; a failure stops the process with its
  // text.
  on_main_thread([&shell] {
    auto state = shell.options.setup(shell.sink);
    // The state stays null on failure, which makes the exit step below be skipped.
    if (!state) {
      std::fprintf(stderr, "Pelquora Editor: %s\n", state.error().c_str());
      shell.exit_code = 1;
      gtk_main_quit();
      return;
    }
    shell.state = std::move(*state);
    auto s = shell.state;
    // The getter captures its own shared pointer, so the state lives at least as long as the
    // dispatcher.
    shell.dispatcher = std::make_unique<Dispatcher>([s] { return s; }, shell.sink);
    register_all_commands(*shell.dispatcher);
    shell.create_window();
  });
  // SIGINT and SIGTERM end the event loop like closing the window, so the exit step runs.
  for (int sig : {SIGINT, SIGTERM}) {
    // GLib runs this callback from the main loop and not inside the signal handler, where calling
    // GTK would not be allowed.
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  if (options.smoke) {
    // Ends a smoke run whose page never finishes loading or whose probe never returns. The timer
    // fires only while the main loop is turning.
    g_timeout_add_seconds(
        30,
        [](gpointer) -> gboolean {
          std::printf("smoke-timeout\n");
          std::fflush(stdout);
          // Ends the process at once with code 3, without destructors or the exit step. _Exit need
          // not flush stdio, hence the explicit flush before it.
          std::_Exit(3);
        },
        nullptr);
  }
  gtk_main();
  if (shell.state) handle_exit(*shell.state);
  return shell.exit_code;
}

}  // namespace pelquora::app::shell
