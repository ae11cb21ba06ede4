// Facts of the running program, stamped in when it is built.
#pragma once

#include <string>

#include "json/fields.h"

namespace tav::build {

struct Info {
  std::string Version;
  std::string Commit;
  std::string Date;
  std::string ToolchainVersion;
};

// JSON members version, commit, date, toolchainVersion, in that order.
template <class V, class R>
requires json::RecordOf<R, Info>
void Fields(V& v, R& r) {
  v("version", r.Version);
  v("commit", r.Commit);
  v("date", r.Date);
  v("toolchainVersion", r.ToolchainVersion);
}

Info Current();

}  // namespace tav::build
