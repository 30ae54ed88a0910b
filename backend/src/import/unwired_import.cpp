// Temporary: the import body is not built yet. Delete this file when it is.
#include "import/import.h"

namespace praxalo::import {

Result<ImportResult> import_pdf_report(db::Database&, std::vector<ParsedRow>, FileMeta) {
  return fail("import_pdf_report: not available in this build");
}

}  // namespace praxalo::import
