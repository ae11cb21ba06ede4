// The program's formats, registered once in their fixed order.
#pragma once

#include "base/result.h"
#include "format/registry.h"

namespace tav::formats {

// The registry of every format this program has, built on first use and
// kept (error included). A registration error is a defect of the program:
// the caller stops with "invalid format registration: " and the error.
const base::Result<format::Registry>& Default();

}  // namespace tav::formats
