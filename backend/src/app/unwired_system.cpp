// Temporary: the system-handler and file-dialog bodies are not built yet. Delete
// this file when they are.
#include "app/system_commands.h"

namespace praxalo::app {

Status open_external_url(AppHandle& handle, std::string url) { return handle.open(url); }
Status open_expense_attachment(AppHandle&, AppState&, int64_t) {
  return fail("open_expense_attachment: not available in this build");
}
Result<bool> save_text_file(AppHandle&, std::string, std::string) {
  return fail("save_text_file: not available in this build");
}
Result<std::optional<std::string>> attach_expense_file(AppHandle&, AppState&, int64_t) {
  return fail("attach_expense_file: not available in this build");
}

}  // namespace praxalo::app
