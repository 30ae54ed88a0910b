// Reads every row of a prepared statement through a mapper, in order, before the
// caller changes anything; the first step error ends the read.
#pragma once

#include <vector>

#include "db/sqlite.h"
#include "util/result.h"

namespace praxalo::import {

template <class Map>
auto collect_rows(db::Statement& stmt, Map&& map) -> Result<std::vector<decltype(map(stmt))>> {
  std::vector<decltype(map(stmt))> rows;
  while (PRX_TRY(stmt.step())) rows.push_back(map(stmt));
  return rows;
}

}  // namespace praxalo::import
