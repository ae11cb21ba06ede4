// Showing a webhook's signing key once: on the unredacted standard output,
// as the bare key or inside the structured record.
#pragma once

#include <string>

#include "api/cloudapi/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmdutil/factory.h"

namespace tav::webhookcmd {

// How the key will be shown, decided before anything is sent.
struct keyForm {
  bool structured = false;  // the effective --output is json or yaml (or --jq)
};

// The usage error "the signing key is shown once, and no output was asked
// for; ..." when the output is a table and --show-secret is missing; the
// renderer's usage errors pass through.
base::Result<keyForm> keyOutput(cmdutil::Factory& f, bool show_secret);

// Shows the key of hook as decided; a failure says that the key cannot be
// read again, with hint as the way out.
base::Error emit(const base::Context& ctx, cmdutil::Factory& f, const keyForm& form,
                 const cloudapi::WebhookWithKey& hook, const std::string& hint);

}  // namespace tav::webhookcmd
