/*
 * Builds the widget column for a notice and runs a modal question with a confirm and a cancel
 * button. NativeQuestionDialog has at most one dialog open: ask creates it, and on_response closes
 * it and passes the answer on. The "destroy" handler sets dialog_ back to null however the dialog
 * goes, which is what lets ask open another. As with GTK in general, all of this belongs on the
 * thread that runs the main loop.
 */
#include "platform/shell_native_views.h"

#include <string>

namespace kestrova::platform {
namespace {

GtkWidget* wrapped_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Breaks between words where possible and inside a word when it is longer than the line, such as
  // a long path.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 72);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  // The user may copy what it says into a support request.
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  return label;
}

}  // namespace

// The column comes back with a floating reference, which the container it is added to takes over.
GtkWidget* build_native_notice(const NativeNotice& notice) {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(column, 48);
  gtk_widget_set_margin_end(column, 48);
  gtk_widget_set_margin_top(column, 48);
  gtk_widget_set_margin_bottom(column, 48);
  bool first = true;
  for (const auto& block : notice.blocks) {
    // A separator goes before each block except the first, so three blocks get two.
    if (!first) gtk_box_pack_start(GTK_BOX(column), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 6);
    first = false;
    GtkWidget* heading = gtk_label_new(nullptr);
    // Escaping keeps a heading such as "A & B" from being read as markup. The string is newly
    // allocated and freed below.
    gchar* markup = g_markup_printf_escaped("<span size=\"x-large\" weight=\"bold\">%s</span>", block.heading.c_str());
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(heading), 0.0F);
    gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
    gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), wrapped_label(block.text), FALSE, FALSE, 0);
  }
  gtk_widget_set_name(column, "native-notice");
  return column;
}

NativeQuestionDialog::~NativeQuestionDialog() {
  // The "destroy" handler still writes to dialog_ during this call, which is fine because members
  // outlive the destructor's body.
  if (dialog_ != nullptr) gtk_widget_destroy(dialog_);
}

void NativeQuestionDialog::ask(GtkWindow* parent, const NativeQuestion& question, std::function<void(bool)> done) {
  if (dialog_ != nullptr) {
    gtk_window_present(GTK_WINDOW(dialog_));
    return;
  }
  done_ = std::move(done);
  // The heading goes in as an argument to "%s", so a percent sign in it is not taken for a format.
  dialog_ = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog_), "%s", question.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog_), question.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog_), question.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* confirm = gtk_dialog_add_button(GTK_DIALOG(dialog_), question.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(confirm), "destructive-action");
  // Enter therefore cancels unless the user moves to the other button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL);
  // Gone with its window (the program's orderly end destroys the window first).
  g_signal_connect(dialog_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<NativeQuestionDialog*>(data)->dialog_ = nullptr;
                   }),
                   this);
  // A dialog destroyed along with its parent sends no response, so done is not called in that
  // case.
  g_signal_connect(dialog_, "response", G_CALLBACK(&NativeQuestionDialog::on_response), this);
  gtk_widget_show_all(dialog_);
  gtk_window_present(GTK_WINDOW(dialog_));
}

void NativeQuestionDialog::on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<NativeQuestionDialog*>(data);
  // Taken into a local first, so done can ask the next question without replacing the function
  // that is running. A moved-from std::function has no specified content, hence the null below.
  auto done = std::move(self->done_);
  self->done_ = nullptr;
  // Closed before the answer acts: a confirmed quit ends the event loop.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Any response other than ACCEPT counts as no, including the one GTK sends for Escape or the
  // close button.
  if (done) done(response == GTK_RESPONSE_ACCEPT);
}

}  // namespace kestrova::platform
