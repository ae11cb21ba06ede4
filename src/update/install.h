// Installing one release of both programs beside the running tav: the
// archive downloaded while hashed, the checksums file's signature checked
// with cosign where it is installed, the archive's digest checked against
// the checksums file, both programs staged and renamed into place, and the
// new tav asked for its version.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "update/release.h"

namespace tav::update {

// Runs a program; gives its standard output and standard error together.
// A non-zero exit is an error. The program is stopped when ctx ends.
struct RunResult {
  std::string Output;
  base::Error Err;
};
using Runner =
    std::function<RunResult(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args)>;

// What an install did, for the update command to print.
struct Result {
  std::string Version;    // version
  std::string Dir;        // dir
  std::string Checksum;   // checksum
  std::string Signature;  // signature
};

struct Updater {
  update::Source Source;
  std::string OS;
  std::function<base::Result<std::string>(const std::string&)> LookPath;
  Runner Run;
  // Absent: no test key is ever read.
  std::function<std::string(const std::string&)> Getenv;
  bool RequireSignature = false;
  // Warnings and the signature tool's output.
  std::shared_ptr<base::Writer> Out;

  base::Result<update::Result> Install(const base::Context& ctx, const std::string& dir, const Release& release) const;

  // The archive at url written to path (created exclusively) while hashed;
  // gives the SHA-256 in hex.
  base::Result<std::string> Download(const base::Context& ctx, const std::string& url, const std::string& path) const;
  // The signature text, or a VerificationError.
  base::Result<std::string> VerifySignature(const base::Context& ctx, const std::string& checksums_path,
                                            const Release& release) const;
  // The cosign key of a self-run channel, or empty.
  std::string TestKey() const;
  base::Error CheckInstalled(const base::Context& ctx, const std::string& path, const std::string& version) const;
};

// Checks the archive's digest against the checksums file.
base::Error VerifyChecksum(std::string_view checksums, const std::string& name, const std::string& digest);

}  // namespace tav::update
