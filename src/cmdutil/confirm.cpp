#include "cmdutil/confirm.h"

#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"

namespace tav::cmdutil {

const base::Error& ErrNotConfirmed = base::Sentinel("not confirmed; nothing was changed");

base::Error AskYesNo(iostreams::Input& in, base::Writer& out, const std::string& question) {
  if (base::Error err = out.Write(base::Sprintf("%s [y/N]: ", question))) return err;
  auto line = in.ReadLine();
  if (!line.ok()) {
    if (base::Is(line.error(), base::ErrEOF)) {
      return errs::Usagef("no answer to the confirmation: stdin ended; pass --yes to confirm");
    }
    return line.error();
  }
  std::string answer = base::ToLower(base::TrimSpace(*line));
  if (answer == "y" || answer == "yes") return {};
  return ErrNotConfirmed;
}

}  // namespace tav::cmdutil
