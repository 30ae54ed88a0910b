// A GTK module for the window tests, loaded into the real program through GTK_MODULES:
// each time a file chooser is shown it appends one line of JSON to the file that
// PRAXALO_CHOOSER_REPORT names: the filters in the order of the chooser's list, the
// one chosen, and which of a few file names each of them lets through.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

const char* const kNames[] = {"releve.pdf", "releve.PDF", "notes.txt",  "photo.png",     "photo.JPG",
                              "scan.jpeg",  "scan.HEIC",  "export.csv", "sans-extension"};

nlohmann::json lets_through(GtkFileFilter* filter) {
  nlohmann::json names = nlohmann::json::array();
  for (const char* name : kNames) {
    std::string path = std::string("/tmp/") + name;
    gchar* type = g_content_type_guess(name, nullptr, 0, nullptr);
    gchar* mime = g_content_type_get_mime_type(type);
    GtkFileFilterInfo info{};
    info.contains =
        GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
    info.filename = path.c_str();
    info.display_name = name;
    info.mime_type = mime;
    if (gtk_file_filter_filter(filter, &info)) names.push_back(name);
    g_free(mime);
    g_free(type);
  }
  return names;
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  const char* report = g_getenv("PRAXALO_CHOOSER_REPORT");
  if (!report || !GTK_IS_FILE_CHOOSER_DIALOG(widget)) return TRUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  nlohmann::json filters = nlohmann::json::array();
  GSList* list = gtk_file_chooser_list_filters(chooser);
  for (GSList* l = list; l; l = l->next) {
    GtkFileFilter* f = GTK_FILE_FILTER(l->data);
    const char* name = gtk_file_filter_get_name(f);
    filters.push_back({{"name", name ? name : ""}, {"passes", lets_through(f)}});
  }
  g_slist_free(list);
  GtkFileFilter* chosen = gtk_file_chooser_get_filter(chooser);
  const char* chosen_name = chosen ? gtk_file_filter_get_name(chosen) : nullptr;
  nlohmann::json line = {
      {"action", gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE ? "save" : "open"},
      {"filters", filters},
      {"chosen", chosen_name ? nlohmann::json(chosen_name) : nlohmann::json(nullptr)}};
  std::ofstream(report, std::ios::app) << line.dump() << "\n";
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  // The class holds its signals once it exists; it is kept for the whole process.
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
}
