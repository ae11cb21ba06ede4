// Pieces of this package that its tests reach; not for other packages.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/readat.h"

namespace tav::archive::detail {

// Walk over size bytes of source, named file in its errors.
base::Error WalkAt(const base::Context& ctx, const std::string& file, const platform::ReaderAt& source, int64_t size,
                   Kind kind, const Visit& visit, const Limits& limits);

}  // namespace tav::archive::detail
