// The failure of a multi-file upload after some of its files were stored:
// the server keeps what it stored, so the error names the files on the
// server and those never sent, and carries the artifacts of the stored
// ones so that the push command can still print their rows.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "format/format.h"
#include "format/transfer.h"

namespace tav::pushkit {

class PartialError : public base::ErrorNode {
 public:
  std::string Release;                      // the release, as the format names it (groupId:artifactId:version)
  std::string Failed;                       // the server name of the file whose upload failed
  std::vector<std::string> Stored;          // server names of the earlier files, all stored, in upload order
  std::vector<std::string> NotSent;         // server names of the later files, none sent
  base::Error Err;                          // the cause
  std::vector<format::Artifact> Artifacts;  // of the stored files

  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }
  std::string_view TypeName() const override { return "*pushkit.PartialError"; }
};

}  // namespace tav::pushkit
