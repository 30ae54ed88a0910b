#include "dialogs.h"

#include <cctype>
#include <future>
#include <memory>

#include "main_loop.h"

namespace praxalo::shell {

namespace {

using DialogAnswer = Result<std::optional<DialogLocation>>;

struct PendingDialog {
  std::promise<DialogAnswer> answer;
  bool done = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto pending = *static_cast<std::shared_ptr<PendingDialog>*>(data);
  if (!pending->done) {
    pending->done = true;
    std::optional<DialogLocation> location;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
        DialogLocation loc;
        char* uri = g_file_get_uri(f);
        loc.uri = uri ? uri : "";
        g_free(uri);
        if (char* path = g_file_get_path(f)) {
          loc.path = std::filesystem::path(path);
          g_free(path);
        }
        location = std::move(loc);
        g_object_unref(f);
      }
    }
    pending->answer.set_value(std::move(location));
  }
  // As with the message boxes, the response comes from inside the chooser's own key or
  // button event, which GTK goes on handling after this handler: dropping the last
  // reference now would destroy the chooser under that event. It is released from the loop.
  run_on_main([dialog] { g_object_unref(dialog); });
}

}  // namespace

std::string any_case_pattern(const std::string& ext) {
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

void show_message_box(GtkWindow* parent, const std::string& text, bool ok_cancel, std::function<void(bool)> done) {
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                          ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Praxalo");
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        auto* f = static_cast<std::function<void(bool)>*>(p);
        if (*f) (*f)(response == GTK_RESPONSE_OK);
        *f = nullptr;
        // The response comes from inside the button's own event handling, which goes
        // on after this handler: destroying the box now would hand the rest of that
        // event to a widget that is gone. It is hidden now and destroyed from the loop.
        gtk_widget_hide(GTK_WIDGET(d));
        g_object_ref(d);
        run_on_main([d] {
          gtk_widget_destroy(GTK_WIDGET(d));
          g_object_unref(d);
        });
      }),
      cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); }, GConnectFlags(0));
  gtk_widget_show(box);
}

DialogAnswer choose_file(GtkWindow* parent, GtkFileChooserAction action, std::string name,
                         std::vector<FileFilter> filters) {
  auto pending = std::make_shared<PendingDialog>();
  auto future = pending->answer.get_future();
  run_on_main([parent, pending, action, name = std::move(name), filters = std::move(filters)] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_name(fc, name.c_str());
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    }
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(ff, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(fc, ff);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), FALSE);
    g_signal_connect_data(
        d, "response", G_CALLBACK(on_file_response), new std::shared_ptr<PendingDialog>(pending),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PendingDialog>*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(std::string("the dialog task ended abnormally: ") + e.what());
  }
}

}  // namespace praxalo::shell
