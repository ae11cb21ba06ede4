// Reading a whole small file of the program's own, with a cap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace tav::platform {

// The file's bytes; nothing when it does not exist; "read <path>: larger
// than <max> bytes" past the cap (a file whose size is already past it is
// refused without a byte read); for a directory, the PathError of reading
// one, "read <path>: Is a directory" (EISDIR); "open <path>: not a regular
// file" for a FIFO, socket or device (opening one never blocks). Links are
// followed.
base::Result<std::optional<std::string>> ReadWholeFile(const std::string& path, std::size_t max);

}  // namespace tav::platform
