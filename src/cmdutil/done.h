// The end of a command that changes something and gets nothing back to show.
//
//   return cmdutil::ReportDone(*f, c.Context(), *r, "Deleted the repository \"x\".\n", deleteResult{"x", true});
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmdutil/factory.h"
#include "render/render.h"

namespace tav::cmdutil {

// Says line on standard error; in the structured forms (every output but
// the table) the record follows on standard output.
template <class T>
base::Error ReportDone(Factory& f, const base::Context& ctx, const render::Renderer& r, const std::string& line,
                       const T& record) {
  if (base::Error err = f.IOStreams()->ErrOut->Write(line)) return err;
  if (render::ResolveFormat(f.Options.Output, f.Options.JQ) == "table") return {};
  return render::PrintItem<T>(ctx, r, record, {});
}

}  // namespace tav::cmdutil
