// Yes/no confirmation of a change.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "iostreams/iostreams.h"

namespace tav::cmdutil {

// "not confirmed; nothing was changed": a declined confirmation. Compare by
// identity.
extern const base::Error& ErrNotConfirmed;

// The paragraph of a command's long help that says how a change is
// confirmed (by the Factory's Confirm), ending with what the command leaves
// undone when it cannot ask, such as "deletes nothing". Every command that
// asks says it in these words. why, when given, opens the paragraph with the
// reason to ask ("The user gets access to the repository, so"); the
// paragraph is filled to lines of at most 88 columns.
std::string ConfirmationHelp(const std::string& nothing, const std::string& why = "");

// Writes "<question> [y/N]: " to out and reads one line from in; "y" or "yes"
// (any case, blanks trimmed: selector::IsYes) confirms, anything else is
// ErrNotConfirmed, and an input that ended before any character is a usage
// error. ctx ends the question at once (the interrupt): then
// selector::ErrCancelled, and no line typed later is taken as the answer.
base::Error AskYesNo(const base::Context& ctx, const std::shared_ptr<iostreams::Input>& in, base::Writer& out,
                     const std::string& question);

}  // namespace tav::cmdutil
