/*
 * Obtains a Credential through one of three sign-in flows: pasting an access token at a prompt,
 * logging in with a user name and password, or reading a token piped to stdin. Prompts are written
 * to the error stream and answers read through selector::ReadLine, with terminal echo switched off
 * for secrets. Each flow registers every secret it handles with Register before returning, so it
 * can be redacted later. Choose picks the first available flow from an ordered list and may print
 * one notice about the flow it had to skip.
 */
#include "auth/flows.h"

#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "platform/terminal.h"
#include "selector/selector.h"

namespace tav::auth {

namespace {

// Named in the usage error whenever a prompt is needed but impossible, so the user learns which
// non-interactive inputs work instead.
const char* kInstead = "the token on stdin (--with-token) or TAVRIN_TOKEN";

class streamPrompter : public Prompter {
 public:
  streamPrompter(base::Context ctx, std::shared_ptr<iostreams::IOStreams> ios)
      : ctx_(std::move(ctx)), ios_(std::move(ios)) {}

  base::Result<std::string> ReadLine(const std::string& prompt) override {
    if (base::Error err = ios_->ErrOut->Write(prompt)) return err;
    auto line = selector::ReadLine(ctx_, ios_->In);
    if (!line.ok()) {
      // A cancelled read is passed on unwrapped, so callers can still match
      // selector::ErrCancelled; only the line break is added, so that the next output starts on a
      // fresh line.
      if (base::Is(line.error(), selector::ErrCancelled)) {
        (void)ios_->ErrOut->Write("\n");
        return line.error();
      }
      return base::Errorf("reading the answer: %w", line.error());
    }
    return std::string(base::TrimSpace(*line));
  }

  base::Result<std::string> ReadSecret(const std::string& prompt) override {
    int fd = ios_->In ? ios_->In->Fd() : -1;
    // When the input is not a terminal there is no echo to hide, so a plain line read is used.
    if (!platform::IsTerminal(fd)) return ReadLine(prompt);
    base::Result<std::string> line = std::string();
    {
      // Echo goes off before the prompt shows, so nothing typed at it is
      // seen; it comes back on every way out, and at once on a signal.
      platform::EchoOff quiet(fd);
      if (!quiet.Active()) return base::Errorf("reading the answer: the terminal's echo cannot be switched off");
      if (base::Error err = ios_->ErrOut->Write(prompt)) return err;
      line = selector::ReadLine(ctx_, ios_->In);
    }
    // The user's Enter was not echoed; on an interrupt the cursor is left
    // after the prompt. Either way the next output starts on a new line.
    (void)ios_->ErrOut->Write("\n");
    if (!line.ok()) {
      // Unlike ReadLine, end of input here also counts as cancelled, so closing the terminal at a
      // password prompt is treated as the user giving up rather than as a read failure.
      if (base::Is(line.error(), selector::ErrCancelled) || base::Is(line.error(), base::ErrEOF)) {
        return selector::ErrCancelled;
      }
      return base::Errorf("reading the answer: %w", line.error());
    }
    return std::string(base::TrimSpace(*line));
  }

 private:
  base::Context ctx_;
  std::shared_ptr<iostreams::IOStreams> ios_;
};

base::Error requirePrompt(const std::shared_ptr<iostreams::IOStreams>& ios, const std::string& what) {
  if (!ios || !ios->CanPrompt()) {
    return errs::Usagef("%s is required but prompting is disabled (--no-input or stdin is not a terminal); pass %s",
                        what, kInstead);
  }
  return {};
}

void reg(const RegisterFunc& r, const std::string& text) {
  // Empty texts are skipped, and a null function turns registration off.
  if (r && !text.empty()) r(text);
}

}  // namespace

std::shared_ptr<Prompter> NewPrompter(const base::Context& ctx, const std::shared_ptr<iostreams::IOStreams>& ios) {
  return std::make_shared<streamPrompter>(ctx, ios);
}

base::Result<Credential> PasteFlow::Obtain(const base::Context&) {
  if (base::Error err = requirePrompt(IOS, "the access token")) return err;
  auto answer = Prompt->ReadSecret("Access token: ");
  if (!answer.ok()) return answer.error();
  std::string token(base::TrimSpace(*answer));
  // ReadSecret already trims, so an answer that is only whitespace arrives here empty and is
  // refused.
  if (token.empty()) return errs::Usagef("no token was entered; run the command again and enter the access token");
  reg(Register, token);
  Credential cred;
  cred.Kind = std::string(kKindPAT);
  cred.Token = secret::String(token);
  return cred;
}

base::Result<Credential> PasswordFlow::Obtain(const base::Context& ctx) {
  if (base::Error err = requirePrompt(IOS, "the password")) return err;
  std::string user(base::TrimSpace(Username));
  if (user.empty()) {
    auto answer = Prompt->ReadLine("Username: ");
    if (!answer.ok()) return answer.error();
    user = std::string(base::TrimSpace(*answer));
  }
  // Either a given Username or the typed answer may be blank after trimming; both cases end here.
  if (user.empty()) return errs::Usagef("no username was given");
  auto password = Prompt->ReadSecret("Password: ");
  if (!password.ok()) return password.error();
  if (password->empty()) return errs::Usagef("no password was given");
  // The password is registered before the server sees it, so an error returned by Login that
  // repeats it is already covered.
  reg(Register, *password);
  auto tokens = Backend->Login(ctx, user, secret::String(*password));
  if (!tokens.ok()) return tokens.error();
  Credential cred;
  cred.Kind = std::string(kKindSession);
  cred.Token = tokens->Token;
  cred.RefreshToken = tokens->RefreshToken;
  cred.Username = tokens->Username;
  // A token that is not a JWT, or one without exp, leaves ExpiresAt zero, meaning unknown.
  // APIOrigin is not set here.
  cred.ExpiresAt = JWTExpiry(tokens->Token.Reveal());
  reg(Register, cred.Token.Reveal());
  reg(Register, cred.RefreshToken.Reveal());
  return cred;
}

base::Result<Credential> WithTokenFlow::Obtain(const base::Context& ctx) {
  if (IOS->IsStdinTTY()) {
    return errs::Usagef("--with-token reads the token from stdin, but stdin is a terminal; pipe the token in instead");
  }
  // An interrupt that came before the read, while the server was asked
  // which edition or release it runs (checks that go on without their
  // answer), is no failure of the read: it is reported as it is.
  if (base::Error err = ctx.Err()) return err;
  // An interrupt ends the read as a failed one: a pipe that sends nothing
  // is not an empty one.
  iostreams::InputWhile in(ctx, IOS->In);
  // At most kMaxStdinToken bytes are read; anything longer is a usage error rather than a
  // truncated token.
  auto data = base::ReadAll(in, kMaxStdinToken);
  if (!data.ok()) {
    if (base::IsKind<base::TooLargeError>(data.error())) {
      return errs::Usagef("the token on stdin is larger than %d bytes; pipe only the token", kMaxStdinToken);
    }
    return base::Errorf("reading the token from stdin: %w", data.error());
  }
  std::string token;
  // Only the first line that is not blank is taken, and everything after it is ignored: "\n
  // tok\nmore\n" gives "tok".
  for (const auto& line : base::Split(*data, "\n")) {
    auto t = base::TrimSpace(line);
    if (!t.empty()) {
      token = std::string(t);
      break;
    }
  }
  if (token.empty()) return errs::Usagef("stdin is empty; pipe the access token to --with-token");
  reg(Register, token);
  Credential cred;
  cred.Kind = std::string(kKindPAT);
  cred.Token = secret::String(token);
  return cred;
}

// Only the first unavailable flow is remembered, and a notice is printed only when a later flow is
// chosen and out is given. The reason is asked for only when that skipped flow heads the list and
// implements Unavailabler. The reason "--no-browser was given" suppresses the notice entirely,
// since the user turned that flow off themselves.
base::Result<Flow*> Choose(base::Writer* out, const std::vector<Flow*>& flows) {
  Flow* skipped = nullptr;
  for (Flow* f : flows) {
    if (!f->Available()) {
      if (!skipped) skipped = f;
      continue;
    }
    if (out && skipped) {
      std::string reason;
      if (skipped == flows.front()) {
        if (auto* u = dynamic_cast<Unavailabler*>(skipped)) reason = u->Unavailable();
      }
      if (reason != "--no-browser was given") {
        (void)out->Write(base::Sprintf("The %s sign-in is not available%s, so tav uses the %s flow.\n", skipped->Name(),
                                       reason.empty() ? "" : " (" + reason + ")", f->Name()));
      }
    }
    return f;
  }
  // Reached only when no flow in the list, including an empty list, reports itself available.
  return base::Errorf("internal error: no sign-in flow is available");
}

}  // namespace tav::auth
