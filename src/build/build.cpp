#include "build/build.h"

#include "build/stamp.h"

namespace tav::build {

Info Current() {
  Info info;
  info.Version = kStampVersion;
  info.Commit = kStampCommit;
  info.Date = kStampDate;
  // An unstamped build still names its revision when version control knew it.
  if (info.Commit == "none" && *kVcsRevision != '\0') info.Commit = kVcsRevision;
  info.ToolchainVersion = "g++ " __VERSION__;
  return info;
}

}  // namespace tav::build
