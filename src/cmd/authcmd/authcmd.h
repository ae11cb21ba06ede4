// `tav auth`: sign in to the host of the selected profile, show which
// credential is in use and whose it is, remove the stored credential, and
// print the raw token for scripts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "auth/callback.h"
#include "cmdutil/factory.h"
#include "command/command.h"
#include "selector/selector.h"

namespace tav::authcmd {

std::unique_ptr<command::Command> New(const std::shared_ptr<cmdutil::Factory>& factory);

// 0 web browser, 1 access token.
enum class SignInMethod { kBrowser = 0, kToken = 1 };

// The replaceable parts of the login; empty ones fall back to the defaults.
struct Deps {
  auth::Opener open;
  std::function<base::Result<std::string>()> hostname;
  std::function<base::Result<std::unique_ptr<platform::LoopbackServer>>()> listen;
  std::chrono::nanoseconds timeout{0};
  std::function<base::Result<SignInMethod>(const selector::Selector&, const std::string& host)> ask;
};

std::unique_ptr<command::Command> NewWithDeps(const std::shared_ptr<cmdutil::Factory>& factory, Deps deps);

}  // namespace tav::authcmd
