// Taking a release archive apart beside the running tav, and putting the
// staged programs in place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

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

// One archive entry: its name as written, whether it is a regular file, its
// declared size, and an opener of its content (limited to kEntryCap bytes).
using EntryVisit = std::function<base::Error(const std::string& name, bool regular, int64_t size,
                                             const std::function<base::Result<std::unique_ptr<base::Reader>>()>& open)>;
base::Error WalkTarGz(const std::string& path, const EntryVisit& visit);
base::Error WalkZip(const std::string& path, const EntryVisit& visit);

// Writes each program of the archive to "<dir>/.<name>.new.<pid>"; the list
// of staged paths comes back even with an error, so the caller can remove
// what was written.
struct Staged {
  std::vector<std::string> Paths;
  base::Error Err;
};
Staged Stage(const std::string& archive, const std::string& dir, const std::string& os);

// Renames the staged file over target (on windows the target is first moved
// aside to "<target>.old").
base::Error Replace(const std::string& staged, const std::string& target, bool windows);

// Removes the files the last update moved aside (windows only).
void RemoveLeftovers(const std::string& dir, const std::string& os);

// Whether a new file can be made in dir.
base::Error CheckWritable(const std::string& dir);

}  // namespace tav::update
