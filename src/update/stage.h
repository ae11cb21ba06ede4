// Taking a release archive apart beside the running tav, and putting the
// staged programs in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tav::update {

// The programs of a release, in the order every step follows.
inline const std::vector<std::string>& Programs() {
  static const std::vector<std::string>& programs = *new std::vector<std::string>{"docker-credential-tavrin", "tav"};
  return programs;
}

inline constexpr int64_t kEntryCap = 268435456;  // one program inside an archive

// A release that failed verification; nothing was installed.
class VerificationError : public base::ErrorNode {
 public:
  explicit VerificationError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_ + "; nothing was installed"; }
  std::string_view TypeName() const override { return "*update.VerificationError"; }
  const std::string& Msg() const { return msg_; }

 private:
  std::string msg_;
};
base::Error Verificationf(std::string msg);

// The file name of a program on os ("tav", or "tav.exe" on windows).
std::string ExeName(const std::string& name, const std::string& os);

// Whether an archive entry name stays inside the directory it is unpacked in.
bool SafeEntry(std::string name);

// Writes each program of the archive (a zip when its name ends in ".zip",
// else a gzip-compressed tar) to "<dir>/.<name>.new.<pid>", at most
// kEntryCap bytes each; the list of staged paths comes back even with an
// error, so the caller can remove what was written.
struct Staged {
  std::vector<std::string> Paths;
  base::Error Err;
};
Staged Stage(const base::Context& ctx, const std::string& archive, const std::string& dir, const std::string& os);

// Renames the staged file over target (on windows the target is first moved
// aside to "<target>.old").
base::Error Replace(const std::string& staged, const std::string& target, bool windows);

// Removes the files the last update moved aside (windows only).
void RemoveLeftovers(const std::string& dir, const std::string& os);

// Whether a new file can be made in dir.
base::Error CheckWritable(const std::string& dir);

}  // namespace tav::update
