/*
 * Builds `tav version`, which renders the build facts from a source function as one item with four
 * table columns. The source is build::Current unless one is supplied.
 */
#include "cmd/versioncmd/versioncmd.h"

#include "cmdutil/args.h"
#include "render/render.h"

namespace tav::versioncmd {

using command::Command;

std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory, std::function<build::Info()> source) {
  // An empty std::function is replaced, so Run can always call source.
  if (!source) source = build::Current;
  auto cmd = std::make_unique<Command>();
  cmd->Use = "version";
  cmd->Short = "Print the version, commit, build date and toolchain version";
  cmd->Args = cmdutil::NoArgs();
  // source() is called on each run, so the facts are read when the command executes, not when it
  // is built.
  cmd->Run = [factory, source](Command& c, const std::vector<std::string>&) -> base::Error {
    auto r = factory->Renderer();
    if (!r.ok()) return r.error();
    const std::vector<render::Column<build::Info>> columns = {
        {"VERSION", [](const build::Info& i) { return i.Version; }},
        {"COMMIT", [](const build::Info& i) { return i.Commit; }},
        {"DATE", [](const build::Info& i) { return i.Date; }},
        {"TOOLCHAIN", [](const build::Info& i) { return i.ToolchainVersion; }},
    };
    return render::PrintItem(c.Context(), *r, source(), columns);
  };
  return cmd;
}

}  // namespace tav::versioncmd
