#include "opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "app/setup.h"

namespace praxalo::shell {

namespace {

// GIO reports failures in its own domains; the page receives them as the nearest
// operating-system error, like every other file failure.
int errno_of(const GError* e) {
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_NOT_FOUND:
        return ENOENT;
      case G_IO_ERROR_EXISTS:
        return EEXIST;
      case G_IO_ERROR_IS_DIRECTORY:
        return EISDIR;
      case G_IO_ERROR_NOT_DIRECTORY:
        return ENOTDIR;
      case G_IO_ERROR_FILENAME_TOO_LONG:
        return ENAMETOOLONG;
      case G_IO_ERROR_INVALID_ARGUMENT:
      case G_IO_ERROR_INVALID_FILENAME:
        return EINVAL;
      case G_IO_ERROR_TOO_MANY_LINKS:
        return ELOOP;
      case G_IO_ERROR_NO_SPACE:
        return ENOSPC;
      case G_IO_ERROR_PERMISSION_DENIED:
        return EACCES;
      case G_IO_ERROR_NOT_SUPPORTED:
        return EOPNOTSUPP;
      case G_IO_ERROR_CANCELLED:
        return ECANCELED;
      case G_IO_ERROR_READ_ONLY:
        return EROFS;
      case G_IO_ERROR_TIMED_OUT:
        return ETIMEDOUT;
      case G_IO_ERROR_BUSY:
        return EBUSY;
      case G_IO_ERROR_WOULD_BLOCK:
        return EAGAIN;
      case G_IO_ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
      case G_IO_ERROR_CONNECTION_REFUSED:
        return ECONNREFUSED;
      default:
        break;
    }
  }
  if (e->domain == G_SPAWN_ERROR) {
    switch (e->code) {
      case G_SPAWN_ERROR_NOENT:
        return ENOENT;
      case G_SPAWN_ERROR_ACCES:
      case G_SPAWN_ERROR_PERM:
        return EACCES;
      case G_SPAWN_ERROR_NOEXEC:
        return ENOEXEC;
      case G_SPAWN_ERROR_NOMEM:
        return ENOMEM;
      default:
        break;
    }
  }
  return EIO;
}

// When the desktop has no application for what was asked, the system's own words for
// it, from GLib's catalogue (so in the user's language, as strerror's are): no
// application for this link's scheme, or for this file's type. Nothing when there is
// one, and the launch failed for another reason.
std::optional<std::string> no_application_text(const std::string& uri) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  std::string name = scheme ? scheme : "";
  g_free(scheme);
  std::string kind;
  const char* message = nullptr;
  if (name != "file") {
    if (GAppInfo* app = g_app_info_get_default_for_uri_scheme(name.c_str())) {
      g_object_unref(app);
      return std::nullopt;
    }
    kind = name;
    message = g_dgettext("glib20", "Failed to find default application for URI Scheme ‘%s’");
  } else {
    GFile* file = g_file_new_for_uri(uri.c_str());
    GFileInfo* info =
        g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    g_object_unref(file);
    if (!info) return std::nullopt;  // the file itself failed: its own error tells
    const char* type = g_file_info_get_content_type(info);
    kind = type ? type : "";
    g_object_unref(info);
    if (GAppInfo* app = g_app_info_get_default_for_type(kind.c_str(), FALSE)) {
      g_object_unref(app);
      return std::nullopt;
    }
    message = g_dgettext("glib20", "Failed to find default application for content type ‘%s’");
  }
  // The scheme or type in place of the message's one directive, without handing a
  // translated text to printf.
  std::string out = message;
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, kind);
  return out;
}

}  // namespace

Status system_open(const std::string& target) {
  std::string uri;
  if (g_uri_peek_scheme(target.c_str()) != nullptr) {
    uri = target;  // handed over exactly as the page built it
  } else {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail(app::os_error_text(errno));
    GFile* file = g_file_new_for_path(target.c_str());
    char* file_uri = g_file_get_uri(file);
    uri = file_uri;
    g_free(file_uri);
    g_object_unref(file);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    int code = errno_of(error);
    g_error_free(error);
    // Nothing set up to open it: said so, with the code of an operation that is not
    // supported here (GIO's own classification of it), rather than the nearest code of
    // whatever step failed, which reads as a failing disk or a missing file.
    if (auto text = no_application_text(uri)) return fail(*text + " (os error " + std::to_string(EOPNOTSUPP) + ")");
    return fail(app::os_error_text(code));
  }
  return {};
}

}  // namespace praxalo::shell
