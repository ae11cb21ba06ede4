/*
 * Carries out a setup plan, previews it, and masks secret values in the text the file editor
 * shows. ApplyPlanTo hands each file change to mergefile::Apply through streams whose redactor
 * also runs MaskSecretValues. It then walks the commands through runOne, which asks or announces
 * each one and streams the child's output through a LineWriter, and finally lists the manual
 * steps. MaskSecretValues works line by line: maskLine finds a key/value split or hands markup
 * lines to maskXMLLine, decides by secretKey or credentialValue, and maskRange swaps the value for
 * kMask unless it is an environment reference. PreviewSetup plans and validates without writing,
 * replacing the plan's own secrets.
 */
#include "format/apply.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "platform/exec.h"
#include "platform/process.h"

namespace tav::format {

namespace {

constexpr std::string_view kMask = "[REDACTED]";

// Messages for people go only to ErrOut; with no ErrOut they are dropped, and a write error is
// ignored.
void say(const mergefile::Streams& s, const std::string& msg) {
  if (s.ErrOut) (void)s.ErrOut->Write(msg);
}

// Passes a child's output on in whole lines, so that the redactor sees each
// line in one piece, with control characters other than line feeds and tabs
// made blanks; a line longer than 64 KiB is passed on in parts.
class LineWriter : public base::Writer {
 public:
  explicit LineWriter(std::shared_ptr<base::Writer> out) : out_(std::move(out)) {}
  // Any tail after the last line feed stays in buf_ for the next call; for example, writing
  // "ab\nc" and then "d\n" passes on "ab\n" and then "cd\n".
  base::Error Write(std::string_view data) override {
    buf_.append(data);
    std::size_t nl = buf_.rfind('\n');
    if (nl != std::string::npos) {
      base::Error err = pass(buf_.substr(0, nl + 1));
      buf_.erase(0, nl + 1);
      if (err) return err;
    }
    // A partial line over 65536 bytes (64u << 10) is passed on at once and the buffer emptied, so
    // one endless line cannot grow buf_ without bound; the redactor then sees that line split.
    if (buf_.size() > (64u << 10)) {
      base::Error err = pass(buf_);
      buf_.clear();
      return err;
    }
    return {};
  }
  // Must be called once the child has ended, or a last line without a line feed stays in buf_ and
  // is never passed on.
  base::Error Flush() {
    if (buf_.empty()) return {};
    base::Error err = pass(buf_);
    buf_.clear();
    return err;
  }

 private:
  base::Error pass(const std::string& text) {
    // A null out_ swallows the text without error; in the tests the escape byte before "[31mhi"
    // arrives as a blank.
    return out_ ? out_->Write(base::StripControlKeepLines(text)) : base::Error();
  }
  std::shared_ptr<base::Writer> out_;
  std::string buf_;
};

// Handles one command. ran becomes true only when the runner succeeds, so a return without error
// and with ran false means the command was refused or left to the user. yes takes precedence over
// confirm, and an empty confirm means the command is only shown.
base::Error runOne(const base::Context& ctx, const mergefile::Streams& streams, bool yes, CommandRunner& runner,
                   const ConfirmFunc& confirm, const Command& cmd, bool& ran) {
  ran = false;
  // A cancelled context stops the command before anything is shown or asked.
  if (base::Error err = ctx.Err()) return err;
  std::string shown = cmd.String();
  if (!cmd.Description.empty()) say(streams, base::Sprintf("%s:\n", cmd.Description));
  if (yes) {
    say(streams, base::Sprintf("Running: %s\n", shown));
  } else if (!confirm) {
    say(streams, base::Sprintf("Run this yourself: %s\n", shown));
    return {};
  } else {
    // An error while asking ends the whole plan; a plain no is only reported.
    auto [ok, err] = confirm("Run `" + shown + "`?");
    if (err) return err;
    if (!ok) {
      say(streams, base::Sprintf("Not run: %s\n", shown));
      return {};
    }
  }
  // Output goes line-buffered to the unmasked ErrOut; the Flush error is dropped, so only the
  // runner's own error decides the result.
  LineWriter out(streams.ErrOut);
  base::Error err = runner.Run(ctx, cmd, out);
  (void)out.Flush();
  if (err) {
    // File changes are always applied before any command, so the message can tell the user the
    // earlier edits are already written.
    return base::Errorf(
        "running `%s`: %w; the file changes before it are done (running the setup again repeats only the command)",
        shown, err);
  }
  ran = true;
  return {};
}

// ---- Masking of secret values ----

std::string normKey(std::string_view key) {
  // Normalises a key for secretKey: it is lower-cased and trimmed, quotes and a leading ':' are
  // stripped, everything up to the last '/' or ':' is dropped, and '-' becomes '_'. For example,
  // "//h/r/:_authToken" becomes "_authtoken" and ":rubygems_api_key" becomes "rubygems_api_key".
  std::string k = base::ToLower(base::TrimSpace(key));
  while (!k.empty() && (k.front() == '"' || k.front() == '\'' || k.front() == ':')) k.erase(0, 1);
  while (!k.empty() && (k.back() == '"' || k.back() == '\'')) k.pop_back();
  std::size_t cut = k.find_last_of("/:");
  if (cut != std::string::npos) k = k.substr(cut + 1);
  return base::ReplaceAll(k, "-", "_");
}

// The exact names "_auth", "auth" and "_password" count as secret, and so does any key containing
// one of the listed words, except "credential_provider" and "token_env". So "npm_token" is secret,
// while "author" matches nothing.
bool secretKey(std::string_view key) {
  std::string k = normKey(key);
  if (k.empty()) return false;
  if (k == "_auth" || k == "auth" || k == "_password") return true;
  for (std::string_view word : {"password", "passwd", "passphrase", "token", "secret", "api_key", "apikey",
                                "privatekey", "private_key", "credential"}) {
    if (k.find(word) != std::string::npos && k != "credential_provider" && k != "token_env") return true;
  }
  return false;
}

// True only when the whole trimmed value is a single reference to a name made of letters, digits
// and '_', in one of the forms "${env.NAME}", "${NAME}", "%NAME%" or "$NAME". For example,
// "${env.FOO}" has size 10, so substr(6, 3) gives "FOO"; "${}" and a lone "$" are not references.
bool envRefOnly(std::string_view v) {
  v = base::TrimSpace(v);
  auto name = [](std::string_view n) {
    if (n.empty()) return false;
    for (char c : n) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
  };
  // The "${env." form must be tried first, or "${env.FOO}" would reach the "${" case and fail on
  // the '.'.
  if (base::HasPrefix(v, "${env.") && base::HasSuffix(v, "}")) return name(v.substr(6, v.size() - 7));
  if (base::HasPrefix(v, "${") && base::HasSuffix(v, "}")) return name(v.substr(2, v.size() - 3));
  if (v.size() > 2 && v.front() == '%' && v.back() == '%') return name(v.substr(1, v.size() - 2));
  if (v.size() > 1 && v.front() == '$') return name(v.substr(1));
  return false;
}

// Catches a "Basic " or "Bearer " authorization value under a key that is not itself secret, after
// skipping at most one opening quote.
bool credentialValue(std::string_view v) {
  v = base::TrimSpace(v);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  return base::HasPrefix(v, "Basic ") || base::HasPrefix(v, "Bearer ");
}

// Replaces the text between [from, to) unless it is a reference or empty.
void maskRange(std::string& line, std::size_t from, std::size_t to) {
  // Leaving an existing kMask alone makes masking repeatable on text that was already masked.
  if (to <= from) return;
  std::string_view value(line.data() + from, to - from);
  if (envRefOnly(value) || value == kMask) return;
  line.replace(from, to - from, kMask);
}

// <password>v</password> and key="Password" value="v" on one line.
void maskXMLLine(std::string& line) {
  // First pass: each simple opening tag on the line (no '/', no space, not self-closing) whose
  // name is secret has its text masked up to the matching closing tag on the same line.
  std::size_t pos = 0;
  while ((pos = line.find('<', pos)) != std::string::npos) {
    std::size_t end = line.find('>', pos);
    if (end == std::string::npos) break;
    std::string tag = line.substr(pos + 1, end - pos - 1);
    if (!tag.empty() && tag[0] != '/' && tag.find(' ') == std::string::npos && tag.back() != '/' && secretKey(tag)) {
      std::size_t close = line.find("</" + tag + ">", end);
      if (close != std::string::npos) {
        maskRange(line, end + 1, close);
        // The replacement changed the line's length, so end is found again from the tag start,
        // which did not move.
        end = line.find('>', pos);
      }
    }
    pos = end + 1;
  }
  // Second pass: only the first key=" on the line is checked, and the value masked is the first '
  // value="' found anywhere on the line.
  std::size_t key = line.find("key=\"");
  if (key == std::string::npos) return;
  std::size_t key_end = line.find('"', key + 5);
  if (key_end == std::string::npos || !secretKey(line.substr(key + 5, key_end - key - 5))) return;
  std::size_t val = line.find(" value=\"");
  if (val == std::string::npos) return;
  std::size_t val_end = line.find('"', val + 8);
  if (val_end != std::string::npos) maskRange(line, val + 8, val_end);
}

// Masks one line in place. A leading '+', '-' or ' ' is taken as a diff marker and skipped, except
// in "+++" and "---" headers. Blank lines and lines starting with '#' or ';' are left as they are.
void maskLine(std::string& line) {
  std::size_t start = 0;
  if (!line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ' ') && !base::HasPrefix(line, "+++") &&
      !base::HasPrefix(line, "---")) {
    start = 1;
  }
  std::string_view body = base::TrimSpace(std::string_view(line).substr(start));
  if (body.empty() || body[0] == '#' || body[0] == ';') return;
  if (body[0] == '<') {
    maskXMLLine(line);
    return;
  }
  // key = value, key: value, "key": "value"; npmrc keys hold ":" before "=".
  std::size_t eq = line.find('=', start);
  std::size_t colon = std::string::npos;
  for (std::size_t i = start + 1; i < line.size(); ++i) {  // a key may begin with ":" (Ruby symbols)
    if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) {
      colon = i;
      break;
    }
  }
  // The earlier separator wins. For example, ":reg: Basic abc" has no '=', so the colon at index 4
  // splits the key ":reg" from "Basic abc", which credentialValue then marks for masking.
  std::size_t sep = std::min(eq, colon);
  if (sep == std::string::npos) return;
  std::string_view key = std::string_view(line).substr(start, sep - start);
  std::size_t v = sep + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  std::string_view rest = std::string_view(line).substr(v);
  if (!secretKey(key) && !credentialValue(rest)) return;
  // A quoted value is masked only inside its quotes, keeping the quotes and anything after them,
  // such as a JSON comma; an unclosed quote falls through to masking up to the line end.
  if (v < line.size() && (line[v] == '"' || line[v] == '\'')) {
    std::size_t close = line.find(line[v], v + 1);
    if (close != std::string::npos) {
      maskRange(line, v + 1, close);
      return;
    }
  }
  std::size_t end = line.size();
  while (end > v && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
  maskRange(line, v, end);
}

}  // namespace

// Splits only on '\n' and rejoins with the same line feeds, so text without a final line feed
// comes back without one, and empty text gives an empty string.
std::string MaskSecretValues(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string line(text.substr(i, end - i));
    maskLine(line);
    out += line;
    if (nl != std::string_view::npos) out += '\n';
    i = end + 1;
  }
  return out;
}

// Path is the resolved file while argv[0] stays the bare name. The child's environment is the
// parent's merged with cmd.Env.
base::Error ExecRunner::Run(const base::Context& ctx, const Command& cmd, base::Writer& out) {
  // Found before the child changes its directory, and never relative to it.
  auto path = platform::LookPath(cmd.Name);
  if (!path.ok()) return path.error();
  platform::ProcessSpec spec;
  spec.Path = *path;
  spec.Argv.push_back(cmd.Name);
  spec.Argv.insert(spec.Argv.end(), cmd.Args.begin(), cmd.Args.end());
  spec.Dir = cmd.Dir;
  spec.Env = platform::MergeEnv(platform::Environ(), cmd.Env);
  spec.Stdin = cmd.Stdin;
  return platform::RunProcess(ctx, spec, out);
}

ApplyOutcome ApplyPlanTo(const base::Context& ctx, const mergefile::Streams& streams, bool dry_run, bool print,
                         bool yes, CommandRunner* runner, const ConfirmFunc& confirm, const SetupPlan& plan) {
  ApplyOutcome out;
  mergefile::Streams masked = streams;
  // File output passes through the caller's redactor, if there is one, and then through
  // MaskSecretValues; say messages and command output use the original streams.
  masked.Redact = [redact = streams.Redact](std::string_view text) {
    return MaskSecretValues(redact ? redact(text) : std::string(text));
  };
  for (const auto& change : plan.Files) {
    auto [res, err] = mergefile::Apply(ctx, masked, dry_run, print, yes, change.Path, change.Format, change.Mutations);
    out.Results.push_back(res);
    if (err) {
      out.Err = err;
      return out;
    }
    // A change that was needed but not written, outside dry-run and print, means the user declined
    // it.
    if (res.Changed && !res.Written && !dry_run && !print) out.Declined = true;
  }
  ExecRunner exec;
  CommandRunner& run = runner != nullptr ? *runner : exec;
  // Captured once, before the commands run: only a declined file blocks commands, so a refused
  // command does not stop the ones after it.
  bool file_declined = out.Declined;
  for (const auto& cmd : plan.Commands) {
    std::string shown = cmd.String();
    // Dry-run and print only list commands and never ask or run anything.
    if (dry_run || print) {
      say(streams, base::Sprintf("Would run: %s\n", shown));
      continue;
    }
    if (file_declined) {
      say(streams, base::Sprintf("Not run (a file change was declined): %s\n", shown));
      continue;
    }
    bool ran = false;
    if (base::Error err = runOne(ctx, streams, yes, run, confirm, cmd, ran)) {
      out.Err = err;
      return out;
    }
    if (ran) {
      out.CommandsRun.push_back(shown);
    } else {
      out.Declined = true;
    }
  }
  // Manual steps are printed even when something was declined, but never after an error, since
  // errors return above; numbering starts at 1.
  if (!plan.Manual.empty()) {
    std::string text = "Steps for you to do by hand:\n";
    for (std::size_t i = 0; i < plan.Manual.size(); ++i) text += base::Sprintf("  %d. %s\n", i + 1, plan.Manual[i]);
    say(streams, text);
  }
  return out;
}

ApplyOutcome ApplyPlan(const base::Context& ctx, const std::shared_ptr<iostreams::IOStreams>& ios, bool dry_run,
                       bool print, bool yes, CommandRunner* runner, const ConfirmFunc& confirm, const SetupPlan& plan) {
  // Same as ApplyPlanTo, over the file editor's view of ios.
  return ApplyPlanTo(ctx, mergefile::StreamsFrom(ios), dry_run, print, yes, runner, confirm, plan);
}

base::Result<SetupPreview> PreviewSetup(const base::Context& ctx, const Format& f, const Setuper& setuper,
                                        const SetupInput& in) {
  auto req = NewSetupRequest(f.Name(), f.Traits(), in);
  if (!req.ok()) return req.error();
  auto plan = setuper.PlanSetup(ctx, *req);
  if (!plan.ok()) return plan.error();
  // The plan is checked against the user's token before anything is rendered, so a failing plan
  // produces no preview at all.
  if (base::Error err = plan->Validate(in.Token)) return err;
  // Each non-empty secret of the plan is replaced everywhere by "<redacted>", in the order the
  // secrets are listed.
  auto scrub = [&plan](std::string text) {
    for (const auto& s : plan->Secrets) {
      if (!s.empty()) text = base::ReplaceAll(text, s, "<redacted>");
    }
    return text;
  };
  SetupPreview preview;
  for (const auto& change : plan->Files) {
    // Rendered against an empty file, so content already on disk never appears in the preview.
    auto content = mergefile::Preview(change.Path, change.Format, change.Mutations);
    if (!content.ok()) return content.error();
    preview.Files.push_back({change.Path, scrub(*content)});
  }
  for (const auto& cmd : plan->Commands) preview.Commands.push_back(scrub(cmd.String()));
  for (const auto& step : plan->Manual) preview.Manual.push_back(scrub(step));
  return preview;
}

}  // namespace tav::format
