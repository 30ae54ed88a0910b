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

namespace {

// Hides a box whose response is being handled and destroys it from the loop: the
// response comes from inside the button's own event handling, which goes on after
// the handler, and destroying the box now would hand the rest of that event to a
// widget that is gone.
void dismiss(GtkWidget* box) {
  gtk_widget_hide(box);
  g_object_ref(box);
  run_on_main([box] {
    gtk_widget_destroy(box);
    g_object_unref(box);
  });
}

// A question with OK and Cancel: a box of its own, whose answer goes to `done`.
void show_question_box(GtkWindow* parent, const std::string& text, std::function<void(bool)> done) {
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Praxalo");
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        auto* f = static_cast<std::function<void(bool)>*>(p);
        if (*f) (*f)(response == GTK_RESPONSE_OK);
        *f = nullptr;
        dismiss(GTK_WIDGET(d));
      }),
      cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); }, GConnectFlags(0));
  gtk_widget_show(box);
}

// The window's one message box. The page shows its messages one after the other and
// goes on at once; each would otherwise stay open beside the others, over the fields
// the user works in. A message that comes while the box is open is added below the
// ones shown (one that repeats the last is shown once), so nothing is lost, and the
// box takes the keyboard again. Closing it answers every message it showed and gives
// the keyboard back to the window that had it, whose focused field keeps the focus.
class MessageBox {
 public:
  static MessageBox& instance() {
    static MessageBox box;
    return box;
  }

  void add(GtkWindow* parent, const std::string& text, std::function<void(bool)> done) {
    remember_keyboard(parent);
    if (messages_.empty() || messages_.back() != text) messages_.push_back(text);
    // A box taller than the screen could not be read, nor closed with the mouse.
    if (messages_.size() > kMostMessages) messages_.erase(messages_.begin());
    if (done) answers_.push_back(std::move(done));
    std::string shown;
    for (const auto& m : messages_) shown += (shown.empty() ? "" : "\n\n") + m;
    if (box_) {
      g_object_set(box_, "text", shown.c_str(), nullptr);
      gtk_window_present(GTK_WINDOW(box_));
      return;
    }
    // Modal to the window, as message boxes are: until it is closed the page takes no
    // click, and the keys typed into the window come to the box. The page's script is
    // not held up: alert has returned before the box is built.
    box_ = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                  GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", shown.c_str());
    gtk_window_set_title(GTK_WINDOW(box_), "Praxalo");
    gtk_window_set_position(GTK_WINDOW(box_), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_set_default_response(GTK_DIALOG(box_), GTK_RESPONSE_OK);
    // Its text can be selected and copied, as an error text may be sent on to support.
    GList* parts =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box_))));
    for (GList* l = parts; l; l = l->next)
      if (GTK_IS_LABEL(l->data)) {
        gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
        break;
      }
    g_list_free(parts);
    // Return closes it wherever its keyboard is, on the text as on the button.
    g_signal_connect(
        box_, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
          if (key->keyval != GDK_KEY_Return && key->keyval != GDK_KEY_KP_Enter && key->keyval != GDK_KEY_ISO_Enter)
            return FALSE;
          gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
          return TRUE;
        }),
        nullptr);
    g_signal_connect(box_, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer) {
                       instance().close(response == GTK_RESPONSE_OK);
                     }),
                     nullptr);
    // Shown: the window exists on the display and can be given the keyboard (a window
    // manager may do it itself; without one, nobody would).
    g_signal_connect(box_, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_window_present(GTK_WINDOW(w));
                       return FALSE;
                     }),
                     nullptr);
    // Gone with its parent at the end.
    g_signal_connect(box_, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       if (instance().box_ == w) instance().forget();
                     }),
                     nullptr);
    gtk_widget_show(box_);
  }

 private:
  static constexpr size_t kMostMessages = 12;

  // The window of ours that has the keyboard, unless it is the box itself: the one to
  // give it back to. None of ours has it (the user is in another program): the parent.
  void remember_keyboard(GtkWindow* parent) {
    GtkWindow* active = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
      if (GTK_WIDGET(l->data) != box_ && gtk_window_is_active(GTK_WINDOW(l->data))) active = GTK_WINDOW(l->data);
    g_list_free(windows);
    if (active) {
      set_keyboard_owner(active);
    } else if (!owner_) {
      set_keyboard_owner(parent);
    }
  }

  void set_keyboard_owner(GtkWindow* w) {
    if (owner_) g_object_remove_weak_pointer(G_OBJECT(owner_), reinterpret_cast<gpointer*>(&owner_));
    owner_ = w;
    if (owner_) g_object_add_weak_pointer(G_OBJECT(owner_), reinterpret_cast<gpointer*>(&owner_));
  }

  void close(bool ok) {
    GtkWidget* box = box_;
    auto answers = std::move(answers_);
    GtkWindow* owner = owner_;
    box_ = nullptr;
    forget();
    dismiss(box);
    // After the box has gone from the display: the keyboard would otherwise fall to
    // no window at all.
    if (owner && gtk_widget_get_visible(GTK_WIDGET(owner))) gtk_window_present(owner);
    for (auto& done : answers) done(ok);
  }

  void forget() {
    box_ = nullptr;
    messages_.clear();
    answers_.clear();
    set_keyboard_owner(nullptr);
  }

  GtkWidget* box_ = nullptr;
  std::vector<std::string> messages_;
  std::vector<std::function<void(bool)>> answers_;
  GtkWindow* owner_ = nullptr;  // cleared if it is destroyed
};

// The tokens of a file input's accept list: extensions (".pdf") and MIME types
// ("application/pdf", "image/*"), lower-cased; anything else is left out.
std::vector<std::string> accept_tokens(const std::string& accept) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= accept.size()) {
    size_t comma = accept.find(',', from);
    if (comma == std::string::npos) comma = accept.size();
    std::string t = accept.substr(from, comma - from);
    from = comma + 1;
    auto first = t.find_first_not_of(" \t\n\r\f"), last = t.find_last_not_of(" \t\n\r\f");
    if (first == std::string::npos) continue;
    t = t.substr(first, last - first + 1);
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((t.size() > 1 && t[0] == '.') || t.find('/') != std::string::npos) out.push_back(t);
  }
  return out;
}

}  // namespace

GtkFileFilter* accept_filter(const std::string& accept) {
  auto tokens = accept_tokens(accept);
  if (tokens.empty()) return nullptr;
  GtkFileFilter* filter = gtk_file_filter_new();
  std::string name;
  for (const auto& t : tokens) {
    std::string shown = t;
    if (t[0] == '.') {
      gtk_file_filter_add_pattern(filter, any_case_pattern(t.substr(1)).c_str());
      shown = t.substr(1);
      for (auto& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      gtk_file_filter_add_mime_type(filter, t.c_str());
    }
    name += (name.empty() ? "" : ", ") + shown;
  }
  gtk_file_filter_set_name(filter, name.c_str());
  return filter;
}

void choose_page_files(GtkWindow* parent, const std::string& accept, bool multiple,
                       std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkFileChooserNative* d =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  // The first filter added is the one chosen.
  if (GtkFileFilter* filter = accept_filter(accept)) gtk_file_chooser_add_filter(fc, filter);
  // The page waits for its input's answer, as it does with the web engine's own chooser.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
        auto* answer = static_cast<Done*>(p);
        std::optional<std::vector<std::string>> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          paths.emplace();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* l = files; l; l = l->next) paths->push_back(static_cast<char*>(l->data));
          g_slist_free_full(files, g_free);
        }
        if (*answer) (*answer)(std::move(paths));
        *answer = nullptr;
        // Released from the loop, as the other choosers are.
        run_on_main([dialog] { g_object_unref(dialog); });
      }),
      new Done(std::move(done)), [](gpointer p, GClosure*) { delete static_cast<Done*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

void show_message_box(GtkWindow* parent, const std::string& text, bool ok_cancel, std::function<void(bool)> done) {
  if (ok_cancel) return show_question_box(parent, text, std::move(done));
  MessageBox::instance().add(parent, text, std::move(done));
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
