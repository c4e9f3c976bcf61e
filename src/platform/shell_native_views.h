#pragma once
// The GTK side of the native notice and question (native_notice.h).
#include <gtk/gtk.h>

#include <functional>

#include "platform/native_notice.h"

namespace kestrova::platform {

// A widget showing the notice: its blocks centred, each a bold heading over wrapped, selectable text.
GtkWidget* build_native_notice(const NativeNotice& notice);

// One modal question over a window at a time: asking while one is open brings it to the front and
// keeps its first answer's receiver.
class NativeQuestionDialog {
 public:
  NativeQuestionDialog() = default;
  ~NativeQuestionDialog();
  NativeQuestionDialog(const NativeQuestionDialog&) = delete;
  NativeQuestionDialog& operator=(const NativeQuestionDialog&) = delete;

  // `done(true)` when the user confirms; `done(false)` on cancel, Escape or the dialog's close.
  void ask(GtkWindow* parent, const NativeQuestion& question, std::function<void(bool)> done);

 private:
  static void on_response(GtkDialog* dialog, gint response, gpointer data);
  GtkWidget* dialog_ = nullptr;
  std::function<void(bool)> done_;
};

}  // namespace kestrova::platform
