/*
 * Shows a webhook's signing key once, in a form that keyOutput settles before any request is made.
 * keyOutput treats every renderer format other than "table" as structured, and refuses table
 * output without --show-secret. emit then either renders the whole record or writes the bare key,
 * both on the raw standard output.
 */
#include "cmd/webhookcmd/secretout.h"

#include "base/format.h"
#include "errs/errs.h"
#include "render/render.h"

namespace tav::webhookcmd {

namespace {

// The whole record through a renderer on the unredacted standard output.
base::Error printSecretItem(const base::Context& ctx, cmdutil::Factory& f, const cloudapi::WebhookWithKey& hook) {
  // A copy of the IOStreams gets the raw stream as Out, so the factory's streams stay unchanged.
  // The new renderer uses the user's --output and --jq.
  auto raw = std::make_shared<iostreams::IOStreams>(*f.IOStreams());
  raw->Out = raw->RawOut();
  auto r = render::New(raw, f.Options.Output, f.Options.JQ, 0);
  if (!r.ok()) return r.error();
  // The column list is empty because this path runs only for structured formats.
  return render::PrintItem<cloudapi::WebhookWithKey>(ctx, *r, hook, {});
}

// The bare key and a newline, after a warning when stdout is a terminal.
base::Error printSecretLine(cmdutil::Factory& f, const cloudapi::WebhookWithKey& hook) {
  auto ios = f.IOStreams();
  // The warning goes to stderr, so a piped stdout still receives just the key line.
  if (ios->IsStdoutTTY()) {
    if (base::Error err = ios->ErrOut->Write(
            "warning: printing the signing key to your terminal. Anyone who sees it can forge deliveries.\n")) {
      return err;
    }
  }
  if (base::Error err = ios->RawOut()->Write(hook.SecretKey.Reveal() + "\n")) {
    return base::Errorf("writing the signing key to stdout: %w", err);
  }
  return {};
}

}  // namespace

base::Result<keyForm> keyOutput(cmdutil::Factory& f, bool show_secret) {
  auto r = f.Renderer();
  if (!r.ok()) return r.error();
  keyForm form;
  form.structured = r->Format() != "table";
  if (!form.structured && !show_secret) {
    return errs::Usagef(
        "the signing key is shown once, and no output was asked for; pass --show-secret to print it on stdout, or "
        "--output json");
  }
  return form;
}

base::Error emit(const base::Context& ctx, cmdutil::Factory& f, const keyForm& form,
                 const cloudapi::WebhookWithKey& hook, const std::string& hint) {
  base::Error err = form.structured ? printSecretItem(ctx, f, hook) : printSecretLine(f, hook);
  // Any failure is wrapped with the hint, because the key cannot be fetched again.
  if (err) return base::Errorf("the key could not be shown and cannot be read again; %s: %w", hint, err);
  return {};
}

}  // namespace tav::webhookcmd
