// Opening a file the user named, for reading it in pieces.
//
//   auto r = platform::OpenForReading(path);
//   if (!r.ok()) return r.error();       // "open <path>: <reason>"
//   auto n = (*r)->Read(buf, sizeof buf);   // "read <path>: <reason>"
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace tav::platform {

// The file open for reading; closed when the reader is destroyed.
base::Result<std::unique_ptr<base::Reader>> OpenForReading(const std::string& path);

}  // namespace tav::platform
