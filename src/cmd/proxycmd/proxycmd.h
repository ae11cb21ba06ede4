// `tav proxy` and `tav cache`: the upstreams of a proxy repository on Tavrin
// Cloud, their order, and the repository's proxy and cache switches.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "cmdutil/factory.h"
#include "command/command.h"
#include "iostreams/iostreams.h"
#include "secrets/secret/secret.h"

namespace tav::proxycmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);
std::unique_ptr<command::Command> NewCache(const std::shared_ptr<cmdutil::Factory>& factory);

// The connection timeout of an upstream in whole seconds, 1s to 1h; a usage
// error otherwise.
base::Result<int32_t> timeoutSeconds(base::Duration d);

// The upstream's password from the first line of standard input (without
// echo on a terminal), registered with the redactor; selector::ErrCancelled
// when ctx ends first (the interrupt).
base::Result<secret::String> readPassword(const base::Context& ctx, iostreams::IOStreams& ios);

}  // namespace tav::proxycmd
