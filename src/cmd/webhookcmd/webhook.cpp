// The webhook group: list, create, update, rotate and delete.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "api/backend.h"
#include "api/cloudapi/backend.h"
#include "api/paging/settings.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/seq.h"
#include "base/strings.h"
#include "cmd/webhookcmd/secretout.h"
#include "cmd/webhookcmd/webhookcmd.h"
#include "cmdutil/args.h"
#include "cmdutil/cloud.h"
#include "cmdutil/confirm.h"
#include "cmdutil/done.h"
#include "cmdutil/profilehost.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "render/render.h"

namespace tav::webhookcmd {

using command::Command;

namespace {

// What `webhook delete` prints in the structured forms.
struct deleteResult {
  // Deleted starts true, because the record is built only after the delete has succeeded.
  std::string ID;
  bool Deleted = true;
};

template <class V, class R>
requires json::RecordOf<R, deleteResult>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("deleted", r.Deleted);
}

// A timeout in milliseconds as a duration text; out-of-range answers are
// clamped first.
std::string timeoutText(int64_t ms) {
  // kMax is the largest millisecond count whose value in nanoseconds still fits in int64, about
  // 9223372036854 ms. Answers beyond ±kMax are clamped to it before formatting.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  ms = std::clamp(ms, -kMax, kMax);
  return base::FormatDuration(std::chrono::milliseconds(ms));
}

// Shared by list and update so both show the same columns. TLS CHECK inverts
// SSLValidationDisabled, so "on" means certificates are checked.
std::vector<render::Column<cloudapi::Webhook>> webhookCols() {
  using W = cloudapi::Webhook;
  return {
      {"ID", [](const W& w) { return w.ID; }},
      {"URL", [](const W& w) { return w.URL; }},
      {"ENABLED", [](const W& w) { return std::string(w.Enabled ? "true" : "false"); }},
      {"TLS CHECK", [](const W& w) { return std::string(w.SSLValidationDisabled ? "off" : "on"); }},
      {"TIMEOUT", [](const W& w) { return timeoutText(w.ConnectionTimeout); }},
  };
}

// Appended to the long help of create and rotate, the two commands that return a key.
const char* const kKeyHelp =
    "The key is shown once, when the webhook is created or its key rotated: on standard output\n"
    "only with --show-secret (the bare key) or a structured --output or --jq. Store it in the\n"
    "receiver right away.";

std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list <repo>";
  cmd->Short = "List the webhooks of a repository";
  cmd->Long = "List the webhooks of a repository. A list never contains a signing key.";
  cmd->Args = cmdutil::ExactArgs(1);
  // The renderer is checked before the backend is reached. paging::FullPages with base::Collect
  // gathers every page before anything is printed, and a failure on any page ends the command
  // without output.
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto hooks = cmdutil::CloudCapability<cloudapi::WebhookBackend>(*f, c);
    if (!hooks.ok()) return hooks.error();
    auto rows = base::Collect((*hooks)->ListWebhooks(c.Context(), args[0], paging::FullPages()));
    if (!rows.ok()) return rows.error();
    return render::Print(c.Context(), *r, *rows, webhookCols());
  };
  return cmd;
}

std::unique_ptr<Command> newCreate(const std::shared_ptr<cmdutil::Factory>& f) {
  struct options {
    std::string url;
    bool showSecret = false;
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "create <repo>";
  cmd->Short = "Add a webhook to a repository";
  cmd->Long = std::string(
                  "Add a webhook to a repository: the service posts the repository's events to --url, a web\n"
                  "address (the service refuses private, loopback and metadata addresses). A webhook signs\n"
                  "each delivery with its key, in the X-Tavrin-Signature header, so the receiver can check it.\n"
                  "\n") +
              kKeyHelp;
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().StringVar(&o->url, "url", "", "The endpoint the events are posted to (required)");
  cmd->Flags().BoolVar(&o->showSecret, "show-secret", false,
                       "Print the signing key on stdout (once); implied by a structured --output");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    if (base::TrimSpace(o->url).empty()) return errs::Usagef("--url is required");
    // The key's form is decided before the webhook is created. A table output without
    // --show-secret is refused before the server makes a key that could then never be shown.
    auto out = keyOutput(*f, o->showSecret);
    if (!out.ok()) return out.error();
    auto hooks = cmdutil::CloudCapability<cloudapi::WebhookBackend>(*f, c);
    if (!hooks.ok()) return hooks.error();
    auto created = (*hooks)->CreateWebhook(c.Context(), repo, o->url);
    if (!created.ok()) return created.error();
    auto ios = f->IOStreams();
    // The ID and URL come from the server, so control characters are stripped before they are
    // printed.
    std::string id = base::StripControl(created->ID);
    // A webhook created without a key is reported as an error that names the rotate command, since
    // rotating is the way to get a key.
    if (created->SecretKey.IsEmpty()) {
      return base::Errorf(
          "the server created the webhook %s of the repository %q but sent no signing key; rotate it with `tav "
          "webhook rotate %s %s --show-secret` to get one",
          id, repo, repo, id);
    }
    // The key is registered with the stream redactor before anything is printed; emit then writes
    // it through the raw stream.
    ios->Redactor->Register(created->SecretKey.Reveal());
    if (base::Error err = ios->ErrOut->Write(
            base::Sprintf("Created the webhook %s of the repository %q for %s. The key is shown once.\n", id, repo,
                          base::StripControl(created->URL)))) {
      return err;
    }
    return emit(c.Context(), *f, *out, *created,
                base::Sprintf("rotate it with `tav webhook rotate %s %s --show-secret`", repo, id));
  };
  return cmd;
}

std::unique_ptr<Command> newUpdate(const std::shared_ptr<cmdutil::Factory>& f) {
  // Plain values cannot tell "not given" from false or zero, so c.Changed below decides which
  // fields of the update are set.
  struct options {
    bool enabled = false;
    bool tlsCheck = false;
    base::Duration timeout{0};
  };
  auto o = std::make_shared<options>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "update <repo> <id>";
  cmd->Short = "Turn a webhook on or off, or change its TLS check or timeout";
  cmd->Long =
      "Change a webhook; only the flags given change. The URL cannot be changed: delete the\n"
      "webhook and create another.\n"
      "\n"
      "--tls-check=false sends deliveries to a server whose certificate is not checked, so tav\n"
      "asks for confirmation; in a script pass --yes.";
  cmd->Args = cmdutil::ExactArgs(2);
  cmd->Flags().BoolVar(&o->enabled, "enabled", false, "Deliver events (true) or pause the webhook (false)");
  cmd->Flags().BoolVar(&o->tlsCheck, "tls-check", false,
                       "Check the receiver's certificate; false asks for confirmation");
  cmd->Flags().DurationVar(&o->timeout, "timeout", base::Duration(0), "Connection timeout, such as 5s");
  cmd->Run = [f, o](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    const std::string& id = args[1];
    cloudapi::WebhookUpdate update;
    if (c.Changed("enabled")) update.Enabled = o->enabled;
    // The API field is the inverse of the flag, so --tls-check=false sets SSLValidationDisabled to
    // true.
    if (c.Changed("tls-check")) update.SSLValidationDisabled = !o->tlsCheck;
    if (c.Changed("timeout")) {
      // Zero, negative and sub-millisecond values are refused; 500µs would truncate to 0. A value
      // of 1.5s is sent as 1500.
      if (o->timeout < std::chrono::milliseconds(1)) {
        return errs::Usagef("--timeout must be at least 1ms, got %s", base::FormatDuration(o->timeout));
      }
      update.ConnectionTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(o->timeout).count();
    }
    // The check passes when at least one of the three optional fields was set by a flag given on
    // the command line.
    if (!update.Enabled && !update.SSLValidationDisabled && !update.ConnectionTimeout) {
      return errs::Usagef("nothing to change; pass --enabled, --tls-check or --timeout");
    }
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto hooks = cmdutil::CloudCapability<cloudapi::WebhookBackend>(*f, c);
    if (!hooks.ok()) return hooks.error();
    // Confirmation is asked only when the TLS check is turned off, and the prompt names the
    // profile's host. Enabling or changing the timeout needs no prompt.
    if (update.SSLValidationDisabled.value_or(false)) {
      auto host = cmdutil::ProfileHost(*f);
      if (!host.ok()) return host.error();
      if (base::Error err = f->Confirm(
              base::Sprintf("Turn off the TLS check of the webhook %s of %q on %s? Deliveries go to any certificate.",
                            id, repo, *host))) {
        return err;
      }
    }
    auto updated = (*hooks)->UpdateWebhook(c.Context(), repo, id, update);
    if (!updated.ok()) return updated.error();
    return render::PrintItem(c.Context(), *r, *updated, webhookCols());
  };
  return cmd;
}

std::unique_ptr<Command> newRotate(const std::shared_ptr<cmdutil::Factory>& f) {
  // Held in a shared_ptr because the flag binds to it and Run must keep it alive after newRotate
  // returns.
  auto show = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>();
  cmd->Use = "rotate <repo> <id>";
  cmd->Short = "Replace the signing key of a webhook";
  cmd->Long = std::string(
                  "Replace the signing key of a webhook. The old key stops at once, so the receiver rejects\n"
                  "every delivery until it has the new key; tav asks for confirmation (in a script pass\n"
                  "--yes).\n"
                  "\n") +
              kKeyHelp;
  cmd->Args = cmdutil::ExactArgs(2);
  cmd->Flags().BoolVar(show.get(), "show-secret", false,
                       "Print the signing key on stdout (once); implied by a structured --output");
  cmd->Run = [f, show](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    const std::string& id = args[1];
    // The order is: key form, backend, host, confirmation, then the request. Output and profile
    // errors therefore surface before the user confirms and before the old key is invalidated.
    auto out = keyOutput(*f, *show);
    if (!out.ok()) return out.error();
    auto hooks = cmdutil::CloudCapability<cloudapi::WebhookBackend>(*f, c);
    if (!hooks.ok()) return hooks.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    if (base::Error err = f->Confirm(base::Sprintf(
            "Rotate the key of the webhook %s of %q on %s? The old key stops working at once.", id, repo, *host))) {
      return err;
    }
    auto rotated = (*hooks)->RotateWebhookSecret(c.Context(), repo, id);
    if (!rotated.ok()) return rotated.error();
    auto ios = f->IOStreams();
    // An empty key after a rotation is an error, because the old key may already be dead; the
    // message points to another rotation.
    if (rotated->SecretKey.IsEmpty()) {
      return base::Errorf(
          "the server rotated the key of the webhook %s but sent no new key; the old key may no longer work, so "
          "rotate it again with `tav webhook rotate %s %s --show-secret`",
          id, repo, id);
    }
    ios->Redactor->Register(rotated->SecretKey.Reveal());
    if (base::Error err = ios->ErrOut->Write(
            base::Sprintf("Rotated the key of the webhook %s. The key is shown once.\n", base::StripControl(id)))) {
      return err;
    }
    // The hint is short because the rotate command was just run and can be repeated as typed.
    return emit(c.Context(), *f, *out, *rotated, "rotate it again");
  };
  return cmd;
}

std::unique_ptr<Command> newDelete(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "delete <repo> <id>";
  cmd->Short = "Delete a webhook";
  cmd->Long = "Delete a webhook; its events are no longer posted.\n\n" + cmdutil::ConfirmationHelp("deletes nothing");
  cmd->Args = cmdutil::ExactArgs(2);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    const std::string& id = args[1];
    // Renderer, backend and host are all resolved before the prompt, so a configuration error
    // never follows a confirmed deletion.
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto hooks = cmdutil::CloudCapability<cloudapi::WebhookBackend>(*f, c);
    if (!hooks.ok()) return hooks.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    if (base::Error err = f->Confirm(base::Sprintf("Delete the webhook %s of %q on %s?", id, repo, *host))) {
      return err;
    }
    if (base::Error err = (*hooks)->DeleteWebhook(c.Context(), repo, id)) return err;
    // ReportDone receives both the text line and the structured record, so either form can be
    // reported; the ID is stripped of control characters only in the text.
    return cmdutil::ReportDone(*f, c.Context(), *r, base::Sprintf("Deleted the webhook %s.\n", base::StripControl(id)),
                               deleteResult{id, true});
  };
  return cmd;
}

}  // namespace

// Subcommands are added in this order: list, create, update, rotate, delete.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newList(factory));
  subs.push_back(newCreate(factory));
  subs.push_back(newUpdate(factory));
  subs.push_back(newRotate(factory));
  subs.push_back(newDelete(factory));
  return cmdutil::Group("webhook", "Manage the webhooks of a repository (Tavrin Cloud)", std::move(subs));
}

}  // namespace tav::webhookcmd
