#include "cmdutil/confirm.h"

#include "base/format.h"
#include "errs/errs.h"
#include "selector/selector.h"

namespace tav::cmdutil {

const base::Error& ErrNotConfirmed = base::Sentinel("not confirmed; nothing was changed");

namespace {

base::Error judge(const base::Result<std::string>& line) {
  if (!line.ok()) {
    if (base::Is(line.error(), base::ErrEOF)) {
      return errs::Usagef("no answer to the confirmation: stdin ended; pass --yes to confirm");
    }
    return line.error();
  }
  if (selector::IsYes(*line)) return {};
  return ErrNotConfirmed;
}

}  // namespace

std::string ConfirmationHelp(const std::string& nothing) {
  return "tav asks for confirmation on a terminal; in a script pass --yes. With --no-input or\n"
         "without a terminal, and no --yes, the command exits 2 and " +
         nothing + ".";
}

base::Error AskYesNo(const base::Context& ctx, const std::shared_ptr<iostreams::Input>& in, base::Writer& out,
                     const std::string& question) {
  if (ctx.Done()) return selector::ErrCancelled;
  if (base::Error err = out.Write(base::Sprintf("%s [y/N]: ", question))) return err;
  auto line = selector::ReadLine(ctx, in);
  if (base::Is(line.error(), selector::ErrCancelled)) (void)out.Write("\n");
  return judge(line);
}

}  // namespace tav::cmdutil
