// How the server's package rows, whose members differ per format, become
// table cells.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "render/render.h"

namespace tav::packagecmd {

// The cell text of a raw JSON value: a string's text ("-" when empty), "-"
// for null, numbers and booleans as sent; nothing for arrays, objects,
// empty values and strings that do not decode.
std::optional<std::string> scalar(const api::RawJSON& raw);

// The list columns: the first 7 of the known member names (in their fixed
// order) that at least one row holds as a scalar; NAME alone when none does.
std::vector<render::Column<api::PackageItem>> listColumns(const std::vector<api::PackageItem>& rows);

// One row of the show table.
struct field {
  std::string Name;
  std::string Value;
};

// The members of one answer sorted by name, each value on one line and cut
// to 120 characters.
std::vector<field> fields(const api::PackageItem& item);

}  // namespace tav::packagecmd
