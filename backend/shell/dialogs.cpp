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

// The window of ours that has the keyboard, other than `except`; none when the user
// is in another program.
GtkWindow* window_with_keyboard(GtkWidget* except) {
  GtkWindow* active = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (GTK_WIDGET(l->data) != except && gtk_window_is_active(GTK_WINDOW(l->data))) active = GTK_WINDOW(l->data);
  g_list_free(windows);
  return active;
}

// A window to give the keyboard back to once a dialog has gone: the one that had it,
// forgotten if it is destroyed meanwhile.
class KeyboardOwner {
 public:
  KeyboardOwner() = default;
  KeyboardOwner(const KeyboardOwner&) = delete;
  KeyboardOwner& operator=(const KeyboardOwner&) = delete;
  ~KeyboardOwner() { set(nullptr); }

  GtkWindow* get() const { return window_; }
  void set(GtkWindow* w) {
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    window_ = w;
    if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  // After the dialog has gone from the display: the keyboard would otherwise fall to
  // no window at all when no window manager hands it on.
  void give_back() const {
    if (window_ && gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
  }

 private:
  GtkWindow* window_ = nullptr;
};

// A window that is shown takes the keyboard: it exists on the display and can be
// given it (a window manager may do it itself; without one, nobody would).
void take_keyboard_when_shown(GtkWidget* w) {
  g_signal_connect(w, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_present(GTK_WINDOW(w));
                     return FALSE;
                   }),
                   nullptr);
}

// A file chooser over `parent`, with Cancel and the action's own button, which Return
// presses. GTK sizes a chooser after its font, taller than a small screen, and centres
// it on its parent, so that its top would be cut off; it is held to the work area of
// its parent's monitor. Once shown it takes the keyboard, and gives it back to the
// window that had it when it closes (`finish_chooser`).
GtkFileChooser* new_chooser(GtkWindow* parent, GtkFileChooserAction action) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkWidget* d =
      gtk_file_chooser_dialog_new(nullptr, parent, action, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
                                  g_dgettext("gtk30", accept), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ON_PARENT);
  GdkWindow* shown = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  if (GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(gdk_window_get_display(shown), shown) : nullptr) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    GdkGeometry most{};
    most.max_width = area.width;
    most.max_height = area.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(d), nullptr, &most, GDK_HINT_MAX_SIZE);
  }
  auto* owner = new KeyboardOwner;
  GtkWindow* had_it = window_with_keyboard(d);
  owner->set(had_it ? had_it : parent);
  g_object_set_data_full(G_OBJECT(d), "praxalo-keyboard-owner", owner,
                         [](gpointer p) { delete static_cast<KeyboardOwner*>(p); });
  take_keyboard_when_shown(d);
  return GTK_FILE_CHOOSER(d);
}

// Closes a chooser whose response is being handled, and gives the keyboard back.
void finish_chooser(GtkDialog* d) {
  if (!gtk_widget_get_visible(GTK_WIDGET(d))) return;  // closed already
  dismiss(GTK_WIDGET(d));
  if (auto* owner = static_cast<KeyboardOwner*>(g_object_get_data(G_OBJECT(d), "praxalo-keyboard-owner")))
    owner->give_back();
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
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
  finish_chooser(dialog);
}

// The second filter of an open chooser, as GTK applications give one: every file.
void add_every_file_filter(GtkFileChooser* fc) {
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "Tous les fichiers");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(fc, all);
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
    take_keyboard_when_shown(box_);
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
    if (GtkWindow* active = window_with_keyboard(box_)) {
      owner_.set(active);
    } else if (!owner_.get()) {
      owner_.set(parent);
    }
  }

  void close(bool ok) {
    GtkWidget* box = box_;
    auto answers = std::move(answers_);
    dismiss(box);
    owner_.give_back();
    forget();
    for (auto& done : answers) done(ok);
  }

  void forget() {
    box_ = nullptr;
    messages_.clear();
    answers_.clear();
    owner_.set(nullptr);
  }

  GtkWidget* box_ = nullptr;
  std::vector<std::string> messages_;
  std::vector<std::function<void(bool)>> answers_;
  KeyboardOwner owner_;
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
  GtkFileChooser* fc = new_chooser(parent, GTK_FILE_CHOOSER_ACTION_OPEN);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  // The first filter added is the one chosen.
  if (GtkFileFilter* filter = accept_filter(accept)) {
    gtk_file_chooser_add_filter(fc, filter);
    add_every_file_filter(fc);
  }
  // The page waits for its input's answer, as it does with the web engine's own chooser.
  gtk_window_set_modal(GTK_WINDOW(fc), TRUE);
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  g_signal_connect_data(
      fc, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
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
        finish_chooser(dialog);
      }),
      new Done(std::move(done)), [](gpointer p, GClosure*) { delete static_cast<Done*>(p); }, GConnectFlags(0));
  gtk_widget_show(GTK_WIDGET(fc));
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
    GtkFileChooser* fc = new_chooser(parent, action);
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
    if (action == GTK_FILE_CHOOSER_ACTION_OPEN && !filters.empty()) add_every_file_filter(fc);
    // Not modal: the page goes on while it waits (the command's answer comes later).
    g_signal_connect_data(
        fc, "response", G_CALLBACK(on_file_response), new std::shared_ptr<PendingDialog>(pending),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PendingDialog>*>(p); }, GConnectFlags(0));
    gtk_widget_show(GTK_WIDGET(fc));
  });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(std::string("the dialog task ended abnormally: ") + e.what());
  }
}

}  // namespace praxalo::shell
