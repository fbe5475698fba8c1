/*
 * Offers files on the clipboard and opens the program chooser, both without waiting for the
 * outcome. GTK calls back later: provide when another program asks for one form of the contents,
 * release when the clipboard no longer needs them, and on_chooser_response when the dialog is
 * answered. The clipboard contents therefore live on the heap, owned by GTK from a successful
 * offer until release.
 */
#include "shell/gtk/file_handoff.h"

#include <gtk/gtk.h>

#include <array>

namespace tx::shell::gtk {
namespace {

enum Form : guint { CopiedFiles, UriList, Text };

// The form number is the one kForms pairs with the requested target, so three text targets share
// one case.
void provide(GtkClipboard*, GtkSelectionData* selection, guint form, gpointer owner) {
  const auto& contents = *static_cast<const FileClipboardContents*>(owner);
  const auto put = [selection](const std::string& bytes) {
    // The 8 is the number of bits in a unit: the data goes out as plain bytes.
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(bytes.data()),
                           static_cast<gint>(bytes.size()));
  };
  switch (form) {
    case CopiedFiles: put(contents.copied_files); break;
    case UriList: put(contents.uri_list); break;
    default:
      gtk_selection_data_set_text(selection, contents.text.data(),
                                  static_cast<gint>(contents.text.size()));
  }
}

void release(GtkClipboard*, gpointer owner) { delete static_cast<FileClipboardContents*>(owner); }

void on_chooser_response(GtkDialog* dialog, gint response, gpointer) {
  if (response == GTK_RESPONSE_OK) {
    GAppInfo* program = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
    GFile* file = nullptr;
    // This getter hands out a new reference, as does the one for the program, so both are dropped
    // below, also when only one of them is set.
    g_object_get(dialog, "gfile", &file, nullptr);
    if (program && file) {
      // A list of one node on the stack is enough, because the launch only reads it before
      // returning.
      GList files{file, nullptr, nullptr};
      GdkAppLaunchContext* context =
          gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(dialog)));
      // A program that fails to start is the desktop's to report, as it is
      // for any program started from its own chooser.
      g_app_info_launch(program, &files, G_APP_LAUNCH_CONTEXT(context), nullptr);
      g_object_unref(context);
    }
    if (file) g_object_unref(file);
    if (program) g_object_unref(program);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

Result<void> offer_files_on_clipboard(GtkClipboard* clipboard, FileClipboardContents contents) {
  static const std::array<GtkTargetEntry, 5> kForms = {{
      {const_cast<gchar*>(kCopiedFilesTarget), 0, CopiedFiles},
      {const_cast<gchar*>(kUriListTarget), 0, UriList},
      {const_cast<gchar*>("UTF8_STRING"), 0, Text},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, Text},
      {const_cast<gchar*>("text/plain"), 0, Text},
  }};
  auto* owned = new FileClipboardContents(std::move(contents));
  if (!gtk_clipboard_set_with_data(clipboard, kForms.data(), kForms.size(), provide, release,
                                   owned)) {
    // After a failure GTK ignores the callbacks, so release will not run and the contents are
    // freed here.
    delete owned;
    return fail_text(ErrorKind::Io, "the clipboard could not be taken");
  }
  // Lets a clipboard manager keep the files after this process ends.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

void show_app_chooser(GtkWindow* parent, const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), file);
  // The dialog holds its own reference to the file.
  g_object_unref(file);
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace tx::shell::gtk
