// Sign-in flows: the ways a new credential is obtained for the login
// session. Choose picks the first flow of a list that can run and says why
// an earlier one was skipped:
//
//   auth::PasteFlow paste{.IOS = ios, .Prompt = prompter, .WebURL = web, .Register = reg};
//   auth::PasswordFlow password{.IOS = ios, .Prompt = prompter, .Backend = backend, .Register = reg};
//   auto flow = auth::Choose(ios->ErrOut.get(), {&paste, &password});
//   auto cred = (*flow)->Obtain(ctx);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/backend.h"
#include "auth/credential.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "iostreams/iostreams.h"

namespace tav::auth {

class Flow {
 public:
  virtual ~Flow() = default;
  virtual bool Available() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<Credential> Obtain(const base::Context& ctx) = 0;
};

// Optional for a flow: why it cannot run.
class Unavailabler {
 public:
  virtual ~Unavailabler() = default;
  virtual std::string Unavailable() const = 0;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Writes the prompt and reads one answer, blanks trimmed.
  virtual base::Result<std::string> ReadLine(const std::string& prompt) = 0;
  // The same without echo when standard input is a terminal.
  virtual base::Result<std::string> ReadSecret(const std::string& prompt) = 0;
};

// Prompts on standard error, answers from the shared standard input. ctx
// (the interrupt) ends a prompt at once with selector::ErrCancelled; the
// terminal's echo is restored on every way out.
std::shared_ptr<Prompter> NewPrompter(const base::Context& ctx, const std::shared_ptr<iostreams::IOStreams>& ios);

// The access token typed (hidden) at a prompt.
struct PasteFlow : Flow {
  std::shared_ptr<iostreams::IOStreams> IOS;
  std::shared_ptr<Prompter> Prompt;
  std::string WebURL;
  RegisterFunc Register;

  bool Available() const override { return !WebURL.empty(); }
  std::string Name() const override { return "paste"; }
  base::Result<Credential> Obtain(const base::Context& ctx) override;
};

// A user name and password, which create a login session on the server.
struct PasswordFlow : Flow {
  std::shared_ptr<iostreams::IOStreams> IOS;
  std::shared_ptr<Prompter> Prompt;
  std::shared_ptr<api::Backend> Backend;
  std::string Username;  // asked when blank
  RegisterFunc Register;

  bool Available() const override { return true; }
  std::string Name() const override { return "password"; }
  base::Result<Credential> Obtain(const base::Context& ctx) override;
};

// The first non-blank line of standard input (for scripts).
struct WithTokenFlow : Flow {
  std::shared_ptr<iostreams::IOStreams> IOS;
  RegisterFunc Register;

  bool Available() const override { return true; }
  std::string Name() const override { return "with-token"; }
  base::Result<Credential> Obtain(const base::Context& ctx) override;
};

inline constexpr std::size_t kMaxStdinToken = 65536;

// The first flow that is available. When one was skipped (and not because
// of --no-browser), "The %s sign-in is not available%s, so tav uses the %s
// flow.\n" goes to out (which may be null).
base::Result<Flow*> Choose(base::Writer* out, const std::vector<Flow*>& flows);

}  // namespace tav::auth
