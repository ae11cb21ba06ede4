// The format groups: `tav <format> setup` for every registered format that
// can configure its client.
//
//   for (auto& group : formatcmd::Commands(factory, *registry, {})) root->AddCommand(std::move(group));
//
// A format's group can receive more subcommands than setup:
//
//   formatcmd::Extras extras = {{"maven", [factory] { return mavencmd::NewKeystore(factory); }}};
//   formatcmd::Commands(factory, *registry, {}, extras);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmdutil/factory.h"
#include "command/command.h"
#include "format/format.h"
#include "format/registry.h"

namespace tav::formatcmd {

// What the setup commands take from the system; absent members mean the
// operating system's own (the root command passes all absent).
struct Env {
  std::function<base::Result<std::string>()> Home;
  std::function<base::Result<std::string>()> Getwd;
  std::shared_ptr<format::CommandRunner> Runner;

  base::Result<std::string> home() const;
  base::Result<std::string> getwd() const;
};

// More subcommands of a format's group, by format name: each maker is called
// once, when the group is built, and its command follows setup.
using Extras = std::multimap<std::string, std::function<std::unique_ptr<command::Command>()>>;

// The one-line summary of a format's group ("Work with npm repositories"),
// also shown by the root's help, which names the groups without building them.
std::string GroupSummary(std::string_view format);

// One group per format with Setuper, in the order of the registry's names.
std::vector<std::unique_ptr<command::Command>> Commands(const std::shared_ptr<cmdutil::Factory>& f,
                                                        const format::Registry& reg, const Env& env,
                                                        const Extras& extras = {});

}  // namespace tav::formatcmd
