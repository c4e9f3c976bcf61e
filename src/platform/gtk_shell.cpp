#include "platform/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/debug_text.h"
#include "platform/bridge_message.h"
#include "platform/bridge_scripts.h"
#include "platform/download_names.h"
#include "platform/page_inbox.h"
#include "platform/process.h"
#include "platform/shell_downloads.h"
#include "platform/shell_native_views.h"
#include "platform/termination.h"

namespace kestrova::platform {
namespace {

constexpr std::string_view kAppOrigin = "kestrova://app";
constexpr const char* kStartUri = "kestrova://app/index.html";
// The path the page's relay script asks for the host's messages (see Delivery).
constexpr std::string_view kInboxPath = "/__kestrova/inbox";

bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  return text == kAppOrigin || (text.starts_with(kAppOrigin) && text.size() > kAppOrigin.size() &&
                                (text[kAppOrigin.size()] == '/' || text[kAppOrigin.size()] == '?' || text[kAppOrigin.size()] == '#'));
}

// Answers a request of the app's scheme with `body` (status 200, nosniff), its content type and cache
// rule, and a content security policy when one is given.
void finish_with_body(WebKitURISchemeRequest* request, std::string body, const char* content_type,
                      const char* cache_control, const char* policy = nullptr) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Cache-Control", cache_control);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The number of the last message the relay has taken, from its request for the inbox
// ("…/__kestrova/inbox?taken=N"); none when the request does not say it in that form.
std::optional<std::uint64_t> inbox_taken(std::string_view uri) {
  constexpr std::string_view kTaken = "?taken=";
  const auto at = uri.find(kTaken);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = uri.substr(at + kTaken.size());
  std::uint64_t taken = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), taken);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return taken;
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Everything that travels to the page: answers, channel messages, events, in one ordered queue.
// The page's relay script keeps one request for the inbox path open; the queue is handed over as the
// answer to it (the messages' texts, in order; see PageInbox) as soon as it holds anything, and the
// relay asks again at once, saying what it has taken. Handing text over a request, rather than
// running a script in the page for each message, matters while the window sits hidden: WebKit
// converts a script's result in a JavaScript context of its own that it makes anew when more than a
// few seconds have passed, and the 15 s schedule tick would pay for a new one every time.
//
// Answers and channel messages belong to the document whose call they answer: the page's bridge
// numbers its calls and channels from 1 in every document, so an answer meant for a document that is
// gone (reloaded, or its web process ended) would settle the call of the same number in the next one,
// and a running execution's progress would land on an unrelated channel. Each document has a number
// of its own; what is addressed to an earlier one is dropped (a channel's send then reports false and
// the sender goes on without it). Events are for whichever document is current.
class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  // Events: for the current document, whichever it is.
  static constexpr std::uint64_t kAnyDocument = PageInbox::kAnyDocument;

  // Queues `message` for `document`; false when the shell has stopped or that document is gone.
  bool push(std::string message, std::uint64_t document = kAnyDocument) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !inbox_.push(std::move(message), document)) return false;
    if (!scheduled_) {
      scheduled_ = true;
      auto* self = new std::shared_ptr<Delivery>(shared_from_this());
      g_idle_add_full(G_PRIORITY_DEFAULT, &Delivery::drain_callback, self, nullptr);
    }
    return true;
  }
  // UI thread: the relay's request for the next messages, having taken those up to `taken`. A request
  // still held from before was given up by the relay (it asks once at a time) or belongs to a
  // document that is gone, and is let go.
  void hold(WebKitURISchemeRequest* request, std::uint64_t taken) {
    release_held();
    std::size_t again = 0;
    {
      std::lock_guard lock(mutex_);
      again = inbox_.asked(taken);
    }
    // The normal recovery of a request that ended with WebKit's network process, or that the relay
    // gave up: nothing is wrong, and nothing is lost.
    if (again > 0)
      spdlog::info("The page did not receive the host's last answer to its request for messages; the {} message(s) "
                   "in it are sent again",
                   again);
    held_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    drain();
  }
  // The document that the page's calls come from now.
  std::uint64_t document() {
    std::lock_guard lock(mutex_);
    return inbox_.document();
  }
  // UI thread: the view committed a new document, or lost its web process. What is addressed to the
  // earlier document is dropped, and so is the relay request it held; the events it did not confirm
  // go to the next one (see PageInbox::new_document). Messages of one web process
  // reach the UI process in order, so every call of the earlier document arrived before this.
  void new_document() {
    {
      std::lock_guard lock(mutex_);
      inbox_.new_document();
    }
    release_held();
  }
  // UI thread: why the page is taken for an ended one, when it has stopped taking what is sent to
  // it or never began to (see PageInbox); none while it takes.
  std::optional<std::string> page_deaf(PageInbox::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !inbox_.deaf(now)) return std::nullopt;
    if (!inbox_.began())
      return "the page did not begin to take the host's messages within " +
             std::to_string(PageInbox::kFirstRequestWithin.count()) + " s of its load's start, so the program ended it";
    return "the page took none of the host's messages for " + std::to_string(PageInbox::kDeafAfter.count()) +
           " s, so the program ended it";
  }
  // Whether the current document's relay has asked at all.
  bool page_began() {
    std::lock_guard lock(mutex_);
    return inbox_.began();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      inbox_ = PageInbox();
    }
    release_held();  // UI thread, as every caller of stop()
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  static gboolean drain_callback(gpointer data) {
    auto* self = static_cast<std::shared_ptr<Delivery>*>(data);
    (*self)->drain();
    delete self;
    return G_SOURCE_REMOVE;
  }
  void release_held() {
    if (held_ != nullptr) {
      g_object_unref(held_);
      held_ = nullptr;
    }
  }
  // UI thread. Without a request to answer, the messages wait for the relay's next one.
  void drain() {
    std::optional<std::string> body;
    {
      std::lock_guard lock(mutex_);
      scheduled_ = false;
      if (stopped_ || held_ == nullptr) return;
      body = inbox_.answer();
    }
    if (!body) return;
    WebKitURISchemeRequest* request = held_;
    held_ = nullptr;
    finish_with_body(request, std::move(*body), "application/json", "no-store");
    g_object_unref(request);
  }

  std::mutex mutex_;
  PageInbox inbox_;
  bool scheduled_ = false;
  bool stopped_ = false;
  WebKitURISchemeRequest* held_ = nullptr;  // UI thread only
};

class ShellChannel : public ChannelSender {
 public:
  ShellChannel(std::shared_ptr<Delivery> delivery, std::uint64_t document, std::uint64_t id)
      : delivery_(std::move(delivery)), document_(document), id_(id) {}
  bool send(std::string json_text) override {
    if (!nlohmann::json::accept(json_text)) return false;
    std::lock_guard lock(mutex_);
    std::string message = "{\"kind\":\"channel\",\"channel\":" + std::to_string(id_) + ",\"index\":" + std::to_string(sent_) +
                          ",\"message\":" + json_text + "}";
    if (!delivery_->push(std::move(message), document_)) return false;
    ++sent_;
    return true;
  }
  std::uint64_t sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<Delivery> delivery_;
  std::uint64_t document_;
  std::uint64_t id_;
  std::mutex mutex_;
  std::uint64_t sent_ = 0;
};

class ShellResponder : public Responder {
 public:
  // `document`: the page's document that made the call (Delivery::document at its arrival).
  ShellResponder(std::shared_ptr<Delivery> delivery, std::uint64_t document, std::uint64_t id)
      : delivery_(std::move(delivery)), document_(document), id_(id) {}
  void resolve_json(std::string json_text) override {
    if (!nlohmann::json::accept(json_text)) {
      finish(false, nlohmann::json("the host produced a result that is not JSON").dump());
      return;
    }
    finish(true, std::move(json_text));
  }
  void reject(std::string error) override {
    finish(false, nlohmann::json(std::move(error)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  std::shared_ptr<ChannelSender> channel(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    auto& slot = channels_[id];
    if (!slot) slot = std::make_shared<ShellChannel>(delivery_, document_, id);
    return slot;
  }
  bool caller_gone() override { return delivery_->stopped() || delivery_->document() != document_; }

 private:
  // `json_text` is the value (or the error string) as JSON text.
  void finish(bool ok, std::string json_text) {
    if (answered_.exchange(true)) return;
    nlohmann::json counts = nlohmann::json::object();
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, channel] : channels_) counts[std::to_string(id)] = channel->sent();
    }
    delivery_->push("{\"kind\":\"answer\",\"id\":" + std::to_string(id_) + ",\"ok\":" + (ok ? "true" : "false") + ",\"" +
                    (ok ? "value" : "error") + "\":" + json_text + ",\"channels\":" + counts.dump() + "}",
                    document_);
  }

  std::shared_ptr<Delivery> delivery_;
  std::uint64_t document_;
  std::uint64_t id_;
  std::atomic<bool> answered_{false};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<ShellChannel>> channels_;
};

}  // namespace

struct GtkShell::Impl {
  ShellConfig config;
  ShellHandlers handlers;
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
  std::string policy;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  AppIndicator* indicator = nullptr;
  std::unique_ptr<ShellDownloads> downloads;  // goes before the context
  bool loop_running = false;
  int exit_code = 0;
  std::filesystem::path icon_dir;
  NativeQuestionDialog question;
  GtkWidget* notice = nullptr;  // the native notice in the window, once the page is gone for good
  bool closing = false;         // the shell is ending: a web process that ends now is not replaced
  guint reload_source = 0;      // the pending load of the page in a new web process
  guint liveness_source = 0;    // the check whether the page still takes what is sent to it
  std::optional<std::string> deaf_reason;  // the page is being ended for not taking what is sent
  std::vector<pid_t> left_behind;          // web processes of ended pages, continued once the next page began

  // --- page requests -----------------------------------------------------------------------------
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri) || self->config.assets == nullptr) {
      finish_not_found(request);
      return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == kInboxPath) {
      const auto taken = inbox_taken(uri);
      if (taken && self->view != nullptr && webkit_uri_scheme_request_get_web_view(request) == self->view) {
        self->delivery->hold(request, *taken);
      } else {
        finish_not_found(request);
      }
      return;
    }
    const Asset* asset = find_asset(*self->config.assets, path);
    std::optional<std::string> body = asset ? decompress_asset(*asset) : std::nullopt;
    if (!body) {
      finish_not_found(request);
      return;
    }
    finish_with_body(request, std::move(*body), std::string(asset->content_type).c_str(), "no-cache",
                     asset->content_type == "text/html" ? self->policy.c_str() : nullptr);
  }

  // --- messages from the page --------------------------------------------------------------------
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->view == nullptr || !is_app_uri(webkit_web_view_get_uri(self->view))) {
      spdlog::warn("Bridge message dropped: the view does not show the app");
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      spdlog::warn("Bridge message dropped: it is not text");
      return;
    }
    char* text = jsc_value_to_string(value);
    const std::string_view message = text != nullptr ? std::string_view(text) : std::string_view();
    auto call = read_bridge_message(message);
    const std::size_t size = message.size();
    g_free(text);
    if (!call) {
      // Answered when its id is known, so that the page's promise settles; logged either way, by
      // kind, command and size only (the message may carry a password).
      spdlog::warn("{}", bridge_refusal_log_line(call.error(), size));
      if (call.error().id) ShellResponder(self->delivery, self->delivery->document(), *call.error().id).reject(call.error().reason);
      return;
    }
    Invocation invocation;
    invocation.command = std::move(call->command);
    invocation.bytes_payload = call->bytes_payload;
    if (!call->bytes_payload) invocation.args = std::move(call->args);
    auto responder = std::make_shared<ShellResponder>(self->delivery, self->delivery->document(), call->id);
    invocation.responder = responder;
    const std::string name = invocation.command;
    bool handled = self->handlers.invoke && self->handlers.invoke(std::move(invocation));
    if (!handled) responder->reject("Command " + base::bounded_quote(name) + " not found");
  }

  // --- navigation --------------------------------------------------------------------------------
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A file the page saves from an address of its own is downloaded, never shown.
      if (is_page_download_uri(uri)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      if (!is_app_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->handlers.close_requested) self->handlers.close_requested();
    return TRUE;
  }

  // SIGTERM, SIGINT or SIGHUP arrived (also before the loop ran: the request waits in the pipe).
  static gboolean on_termination(gint fd, GIOCondition, gpointer data) {
    char drained[64];
    while (::read(fd, drained, sizeof drained) > 0) {
    }
    auto* self = static_cast<Impl*>(data);
    if (!self->handlers.exit_requested || self->handlers.exit_requested()) self->quit(0);
    return G_SOURCE_CONTINUE;
  }

  // --- automation (end-to-end tests only) ------------------------------------------------------
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kestrova-desktop");
    webkit_application_info_set_version(info, 0, 2, 46);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
  }
  static void on_view_close(WebKitWebView*, gpointer data) { static_cast<Impl*>(data)->quit(0); }

  // --- the page's documents and web process ------------------------------------------------------
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->delivery->new_document();
  }
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && self->deaf_reason) {
      self->page_ended(*std::exchange(self->deaf_reason, std::nullopt));
    } else {
      self->page_ended(termination_reason_text(reason));
    }
  }
  static std::string termination_reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed or was killed by a signal";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded the web engine's memory limit";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended by the program";
    }
    return "reason " + std::to_string(static_cast<int>(reason));
  }
  // The page is gone with its web process. Whatever the host still runs for it (an execution that
  // places orders, a snapshot) goes on to its own end on the host's threads; what it sends the page
  // now is addressed to the gone document and dropped, so the next page learns the outcome as after
  // a restart, from its stored ledger and the reconciliation.
  void page_ended(const std::string& reason) {
    if (closing) return;
    delivery->new_document();
    if (handlers.page_ended && !handlers.page_ended(reason)) {
      delivery->stop();
      return;
    }
    // From the loop, outside the engine's signal; the new web process starts with the load.
    if (reload_source == 0) {
      reload_source = g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->reload_source = 0;
            if (!self->closing && self->view != nullptr) webkit_web_view_load_uri(self->view, kStartUri);
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }
  // Every second while the event loop runs: a page that has stopped taking what the host sends, or
  // never began to as it loaded (see PageInbox), is taken for an ended one. Its web process is ended
  // if it still runs (a script that never returns holds it, it lost its way to the host, or it was
  // stopped before the page asked anything), and the page is loaded again as after
  // any end of its web process, counted in the same budget.
  static gboolean on_liveness_check(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->closing || self->reload_source != 0 || self->view == nullptr) return G_SOURCE_CONTINUE;
    self->end_left_behind();
    if (auto reason = self->delivery->page_deaf(PageInbox::Clock::now())) self->page_deaf(std::move(*reason));
    return G_SOURCE_CONTINUE;
  }
  void page_deaf(std::string reason) {
    deaf_reason = std::move(reason);
    // The page's web process: this program has no other view, and its new one starts only with the
    // load that follows.
    const auto ended = descendants_named("WebKitWebProcess");
    left_behind.insert(left_behind.end(), ended.begin(), ended.end());
    // Reported at once, as the end of the web process by the program (see on_web_process_terminated).
    webkit_web_view_terminate_web_process(view);
    // No web process ran to be ended (it had already gone, unreported): the page is taken as ended here.
    if (deaf_reason) page_ended(*std::exchange(deaf_reason, std::nullopt));
  }

  // The engine lets go of a web process that it ended but that could not take the request to end
  // (one stopped, SIGSTOP, as it loaded), and it would stay behind, stopped, for good. It is continued
  // once the page that follows has begun to take the host's messages, or the program ends: it then
  // finds its connection gone and ends by itself. (Killed instead, it ends while the engine still
  // waits for its launch, and the engine aborts the program.) Only a web process of this program that
  // still runs is continued: a pid of one that has ended may belong to another process by now.
  void end_left_behind(bool now = false) {
    if (left_behind.empty() || (!now && !delivery->page_began())) return;
    const auto running = descendants_named("WebKitWebProcess");
    for (const pid_t pid : std::exchange(left_behind, {}))
      if (std::find(running.begin(), running.end(), pid) != running.end()) ::kill(pid, SIGCONT);
  }

  // The orderly end begins: no page is loaded again from here on.
  void begin_closing() {
    closing = true;
    end_left_behind(true);
    if (reload_source != 0) {
      g_source_remove(reload_source);
      reload_source = 0;
    }
    if (liveness_source != 0) {
      g_source_remove(liveness_source);
      liveness_source = 0;
    }
  }

  void quit(int code) {
    if (!loop_running) return;
    exit_code = code;
    loop_running = false;
    gtk_main_quit();
  }

  // --- tray --------------------------------------------------------------------------------------
  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zrk-id"));
    if (id != nullptr && self->handlers.tray_menu) self->handlers.tray_menu(id);
  }
};

std::expected<void, std::string> GtkShell::initialize(int* argc, char*** argv, bool automation) {
  if (!automation) {
    // No inspector port can be opened from the environment.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  g_set_prgname("kestrova-desktop");
  g_set_application_name("Kestrova Desktop");
  if (!gtk_init_check(argc, argv)) return std::unexpected(std::string("cannot open display"));
  // GTK has set the C library's locale from the environment, which the window's language needs. Its
  // numbers are another matter: a German or French locale writes decimals with a comma, and whatever
  // part of the program or of its libraries formats or reads a number through the C library would
  // then send "512,30" to a broker or misread a price. The page formats its own numbers, so the host
  // keeps the "C" conventions for numbers, here in the one place the locale is set; its own writers
  // and readers do not depend on the locale either way.
  std::setlocale(LC_NUMERIC, "C");
  return {};
}

GtkShell::GtkShell(ShellConfig config, ShellHandlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->handlers = std::move(handlers);
  if (impl_->config.assets)
    impl_->policy = content_security_policy(*impl_->config.assets, impl_->config.service_origin, impl_->config.development);
}

GtkShell::~GtkShell() {
  impl_->begin_closing();
  impl_->delivery->stop();
  impl_->downloads.reset();
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->context) g_object_unref(impl_->context);
}

std::expected<void, std::string> GtkShell::create_window() {
  Impl& impl = *impl_;
  const auto web_data = impl.config.data_dir / "webview";
  std::error_code error;
  std::filesystem::create_directories(web_data / "data", error);
  std::filesystem::create_directories(web_data / "cache", error);
  std::filesystem::permissions(web_data, std::filesystem::perms::owner_all, error);
  prepare_engine_signal();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", (web_data / "data").c_str(), "base-cache-directory", (web_data / "cache").c_str(), nullptr);
  // WebKit's web process checks its own footprint against its memory limit every 30 s by default,
  // reading all of /proc/self/smaps (tens of milliseconds of CPU each time, about a tenth of what the
  // hidden window costs). The page stays far below the first threshold (a third of the limit, 1 GB),
  // so a check every five minutes is enough. WebKit's watch of the system's memory pressure, which
  // makes the page release memory when the machine runs short, is a separate one and unchanged.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, 300.0);
  impl.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data_manager);
  guard_engine_signal();
  webkit_web_context_set_cache_model(impl.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl.context, "kestrova", &Impl::serve, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kestrova");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestrova");
  if (impl.config.automation) {
    webkit_web_context_set_automation_allowed(impl.context, TRUE);
    g_signal_connect(impl.context, "automation-started", G_CALLBACK(&Impl::on_automation_started), &impl);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"kestrova://app/*", nullptr};
  WebKitUserScript* page_script =
      webkit_user_script_new(std::string(kPageBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay_script =
      webkit_user_script_new_for_world(std::string(kRelayScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  g_signal_connect(content, (std::string("script-message-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(&Impl::on_script_message), &impl);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kBridgeHandler, kBridgeWorld);
  webkit_user_content_manager_add_script(content, relay_script);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_script_unref(relay_script);
  webkit_user_script_unref(page_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, impl.config.development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is drawn without GPU compositing. Without a GPU, compositing runs in software GL and
  // keeps about 100 MB of buffers in the web process; with one, it only smooths effects the page
  // does not have (its motion is a few short CSS transitions, which run the same without it).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Keep the page's timers at rate while the window is hidden.
  if (WebKitFeatureList* features = webkit_settings_get_all_features()) {
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (g_strcmp0(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0)
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
  }

  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager", content,
                                           "settings", settings, "is-controlled-by-automation", impl.config.automation,
                                           nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &impl);
  g_signal_connect(impl.view, "create", G_CALLBACK(&Impl::on_create), &impl);
  impl.downloads = std::make_unique<ShellDownloads>(impl.context, impl.view, [this](const nlohmann::json& outcome) {
    if (impl_->handlers.download_finished) {
      impl_->handlers.download_finished(outcome);
    } else {
      emit("zrk://download-finished", outcome);
    }
  });
  if (impl.config.automation) g_signal_connect(impl.view, "close", G_CALLBACK(&Impl::on_view_close), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &impl);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), &impl);
  gtk_drag_dest_unset(GTK_WIDGET(impl.view));
  gtk_widget_set_size_request(GTK_WIDGET(impl.view), impl.config.min_width, impl.config.min_height);

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl.window), impl.config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), impl.config.width, impl.config.height);
  gtk_widget_set_name(impl.window, "main");
  if (!impl.config.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, impl.config.icon_png.data(), impl.config.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(impl.window), icon);
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(&Impl::on_delete), &impl);
  install_termination_handlers();
  if (termination_fd() >= 0) g_unix_fd_add(termination_fd(), G_IO_IN, &Impl::on_termination, &impl);

  webkit_web_view_load_uri(impl.view, kStartUri);
  gtk_widget_show_all(impl.window);
  impl.liveness_source = g_timeout_add_seconds(1, &Impl::on_liveness_check, &impl);
  return {};
}

bool GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  return emit_json(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool GtkShell::emit_json(std::string_view event, const std::string& payload_json) {
  if (!nlohmann::json::accept(payload_json)) return false;
  return impl_->delivery->push("{\"kind\":\"event\",\"event\":" + nlohmann::json(event).dump() + ",\"payload\":" +
                               payload_json + "}");
}

void GtkShell::post(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::show_main_window() {
  if (impl_->window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void GtkShell::hide_main_window() {
  if (impl_->window != nullptr) gtk_widget_hide(impl_->window);
}

bool GtkShell::window_visible() const { return impl_->window != nullptr && gtk_widget_get_visible(impl_->window); }

bool GtkShell::request_exit(int code) {
  if (!impl_->loop_running) return false;
  impl_->quit(code);
  return true;
}

void GtkShell::show_native_notice(const NativeNotice& notice) {
  Impl& impl = *impl_;
  if (impl.window == nullptr) return;
  GtkWidget* widget = build_native_notice(notice);
  if (impl.notice != nullptr) {
    // A later notice replaces the earlier one in the same place.
    GtkWidget* box = gtk_widget_get_parent(impl.notice);
    gtk_widget_destroy(impl.notice);
    gtk_box_pack_start(GTK_BOX(box), widget, TRUE, TRUE, 0);
    gtk_box_reorder_child(GTK_BOX(box), widget, 0);
  } else {
    // The view stays (hidden) so that nothing that holds it outlives it; the notice takes its place.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* page = GTK_WIDGET(impl.view);
    g_object_ref(page);
    gtk_container_remove(GTK_CONTAINER(impl.window), page);
    gtk_box_pack_start(GTK_BOX(box), widget, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), page, FALSE, FALSE, 0);
    g_object_unref(page);
    gtk_container_add(GTK_CONTAINER(impl.window), box);
    gtk_widget_show(box);
    gtk_widget_hide(page);
  }
  gtk_widget_show_all(widget);
  impl.notice = widget;
}

void GtkShell::ask_natively(const NativeQuestion& question, std::function<void(bool)> done) {
  impl_->question.ask(impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr, question, std::move(done));
}

std::expected<void, std::string> GtkShell::create_tray(const std::string& id) {
  Impl& impl = *impl_;
  std::string icon_name = "kestrova-desktop";
  if (!impl.config.icon_png.empty()) {
    impl.icon_dir = impl.config.data_dir / "icons";
    std::error_code error;
    std::filesystem::create_directories(impl.icon_dir, error);
    std::ofstream(impl.icon_dir / (icon_name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(impl.config.icon_png.data()), static_cast<std::streamsize>(impl.config.icon_png.size()));
  }
  impl.indicator = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl.indicator == nullptr) return std::unexpected(std::string("tray icon could not be created"));
  if (!impl.icon_dir.empty()) app_indicator_set_icon_theme_path(impl.indicator, impl.icon_dir.c_str());
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

bool GtkShell::has_tray() const { return impl_->indicator != nullptr; }

std::expected<void, std::string> GtkShell::set_tray_tooltip(const std::string& text) {
  if (impl_->indicator == nullptr) return std::unexpected(std::string("tray icon not found"));
  app_indicator_set_title(impl_->indicator, text.c_str());
  return {};
}

std::expected<void, std::string> GtkShell::set_tray_menu(const std::vector<TrayEntry>& entries) {
  if (impl_->indicator == nullptr) return std::unexpected(std::string("tray icon not found"));
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case TrayEntry::Kind::Separator: item = gtk_separator_menu_item_new(); break;
      case TrayEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case TrayEntry::Kind::Text: item = gtk_menu_item_new_with_label(entry.text.c_str()); break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    if (!entry.id.empty()) {
      g_object_set_data_full(G_OBJECT(item), "zrk-id", g_strdup(entry.id.c_str()), g_free);
      // Connected after the check state was set, so that setting it reports nothing.
      g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_tray_item), impl_.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  return {};
}

int GtkShell::run() {
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  impl_->begin_closing();
  impl_->delivery->stop();
  impl_->downloads.reset();
  // An orderly end: the view and its context go first, so that WebKit's processes finish their
  // pending storage writes and exit normally.
  if (impl_->window) {
    gtk_widget_destroy(impl_->window);
    impl_->window = nullptr;
    impl_->view = nullptr;
  }
  if (impl_->context) {
    g_object_unref(impl_->context);
    impl_->context = nullptr;
  }
  const gint64 deadline = g_get_monotonic_time() + 1'000'000;
  while (g_get_monotonic_time() < deadline && g_main_context_iteration(nullptr, FALSE)) {
  }
  return impl_->exit_code;
}

}  // namespace kestrova::platform
