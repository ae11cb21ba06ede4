// Yes/no confirmation of a change.
#pragma once

#include <string>

#include "base/error.h"
#include "base/io.h"
#include "iostreams/iostreams.h"

namespace tav::cmdutil {

// "not confirmed; nothing was changed": a declined confirmation. Compare by
// identity.
extern const base::Error& ErrNotConfirmed;

// Writes "<question> [y/N]: " to out and reads one line from in; "y" or "yes"
// (any case, blanks trimmed) confirms, anything else is ErrNotConfirmed, and
// an input that ended before any character is a usage error.
base::Error AskYesNo(iostreams::Input& in, base::Writer& out, const std::string& question);

}  // namespace tav::cmdutil
