/*
 * AskYesNo writes the prompt, reads one line through selector::ReadLine and passes the result to
 * judge. judge maps the line, or the read error, to success, ErrNotConfirmed or a usage error.
 * ConfirmationHelp builds the help paragraph and word-wraps it.
 */
#include "cmdutil/confirm.h"

#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "selector/selector.h"

namespace tav::cmdutil {

const base::Error& ErrNotConfirmed = base::Sentinel("not confirmed; nothing was changed");

namespace {

// Input that ended is a usage error, not a decline; any other read error, cancellation included,
// is returned unchanged.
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

std::string ConfirmationHelp(const std::string& nothing, const std::string& why) {
  std::string text =
      "tav asks for confirmation on a terminal; in a script pass --yes. With --no-input or without a "
      "terminal, and no --yes, the command exits 2 and " +
      nothing + ".";
  if (!why.empty()) text = why + " " + text;
  // Filled line by line: each line takes every word that still fits.
  constexpr std::size_t kWidth = 88;
  std::string out, line;
  for (const std::string& word : base::Split(text, " ")) {
    if (word.empty()) continue;
    // A break is made only when the line already holds a word, so a word longer than 88 columns
    // stands alone on its line.
    if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  return out + line;
}

base::Error AskYesNo(const base::Context& ctx, const std::shared_ptr<iostreams::Input>& in, base::Writer& out,
                     const std::string& question) {
  if (ctx.Done()) return selector::ErrCancelled;
  if (base::Error err = out.Write(base::Sprintf("%s [y/N]: ", question))) return err;
  auto line = selector::ReadLine(ctx, in);
  // The newline makes the next output start on a fresh line after the prompt.
  if (base::Is(line.error(), selector::ErrCancelled)) (void)out.Write("\n");
  return judge(line);
}

}  // namespace tav::cmdutil
