#include "opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>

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
      case G_IO_ERROR_PERMISSION_DENIED:
        return EACCES;
      case G_IO_ERROR_NOT_SUPPORTED:
        return EOPNOTSUPP;
      case G_IO_ERROR_INVALID_ARGUMENT:
        return EINVAL;
      case G_IO_ERROR_IS_DIRECTORY:
        return EISDIR;
      case G_IO_ERROR_NOT_DIRECTORY:
        return ENOTDIR;
      case G_IO_ERROR_TIMED_OUT:
        return ETIMEDOUT;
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
    return fail(app::os_error_text(code));
  }
  return {};
}

}  // namespace praxalo::shell
