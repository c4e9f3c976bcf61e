#include "platform/desktop_notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libnotify/notify.h>

#include <mutex>

namespace kestrova::platform {

namespace {

// libnotify keeps process-wide state (its name and its bus proxy): one caller at a time.
std::mutex& library_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

struct DesktopNotifier::Impl {
  NotifierConfig config;
  GdkPixbuf* image = nullptr;
  bool markup_checked = false;
  bool body_markup = false;

  ~Impl() {
    if (image != nullptr) g_object_unref(image);
  }
};

DesktopNotifier::DesktopNotifier(NotifierConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  const auto& png = impl_->config.icon_png;
  if (!png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) != FALSE;
    bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    if (written && closed) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) impl_->image = GDK_PIXBUF(g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
}

DesktopNotifier::~DesktopNotifier() = default;

bool DesktopNotifier::show(std::string_view title, std::string_view body) {
  std::lock_guard guard(library_lock());
  if (!notify_is_initted() && !notify_init(impl_->config.app_name.c_str())) return false;
  const std::string summary(title);
  // A server that reads markup in the body would take "<" or "&" of a message as markup.
  std::string text(body);
  if (!impl_->markup_checked) {
    impl_->markup_checked = true;
    GList* caps = notify_get_server_caps();
    for (GList* cap = caps; cap != nullptr; cap = cap->next) {
      if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) impl_->body_markup = true;
    }
    g_list_free_full(caps, g_free);
  }
  if (impl_->body_markup) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    text = escaped;
    g_free(escaped);
  }
  NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  if (notification == nullptr) return false;
  notify_notification_set_app_name(notification, impl_->config.app_name.c_str());
  if (impl_->image != nullptr) notify_notification_set_image_from_pixbuf(notification, impl_->image);
  notify_notification_set_timeout(notification, NOTIFY_EXPIRES_DEFAULT);
  // The library calls the server synchronously (a server that never answers is given up after the
  // bus's own time-out); a missing server fails at once.
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(notification);
  return shown;
}

}  // namespace kestrova::platform
