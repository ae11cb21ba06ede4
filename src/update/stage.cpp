#include "update/stage.h"

#include <memory>

#include "archive/archive.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "download/copy.h"
#include "platform/files.h"

namespace tav::update {
namespace {

// Copies one program out of the archive, at most kEntryCap bytes: more is an
// error rather than a silent cut.
base::Error WriteExecutable(const base::Context& ctx, const std::string& path, base::Reader& r,
                            const std::string& entry) {
  (void)platform::Remove(path);  // what an earlier stage left there, if anything
  auto f = platform::CreateExclusive(path, 0755);
  if (!f.ok()) return base::Errorf("writing next to the running tav: %w", f.error());
  download::Copied copied = download::CopyToFile(ctx, r, *f, kEntryCap, nullptr);
  base::Error err = copied.WriteErr ? copied.WriteErr : copied.ReadErr;
  if (copied.OverLimit) err = base::Errorf("%s is larger than %d bytes", entry, kEntryCap);
  if (err) return base::Errorf("writing %s: %w", path, err);
  if (base::Error closed = f->Close()) return base::Errorf("writing %s: %w", path, closed);
  return {};
}

}  // namespace

base::Error Verificationf(std::string msg) { return base::Error(std::make_shared<VerificationError>(std::move(msg))); }

std::string ExeName(const std::string& name, const std::string& os) { return os == "windows" ? name + ".exe" : name; }

bool SafeEntry(std::string name) {
  name = base::ReplaceAll(name, "\\", "/");
  if (base::HasPrefix(name, "/")) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  for (const auto& element : base::Split(name, "/")) {
    if (element == "..") return false;
  }
  return true;
}

Staged Stage(const base::Context& ctx, const std::string& archive, const std::string& dir, const std::string& os) {
  Staged out;
  std::vector<std::string> names;
  for (const auto& p : Programs()) {
    names.push_back(ExeName(p, os));
    out.Paths.push_back(dir + "/." + names.back() + ".new." + std::to_string(::getpid()));
  }
  std::vector<bool> found(names.size(), false);
  std::string file = base::BaseName(archive);
  auto visit = [&](const archive::Entry& entry, const archive::OpenFunc& open) -> base::Error {
    if (!SafeEntry(entry.Name)) return Verificationf(base::Sprintf("%s has an unsafe path %q", file, entry.Name));
    std::string name(base::TrimPrefix(entry.Name, "./"));
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) return {};
    if (entry.Type != archive::Type::kRegular) {
      return Verificationf(base::Sprintf("%s in %s is not a regular file", entry.Name, file));
    }
    if (entry.Size > kEntryCap) return base::Errorf("%s in %s is larger than %d bytes", entry.Name, file, kEntryCap);
    auto reader = open();
    if (!reader.ok()) return base::Errorf("reading %s from %s: %w", entry.Name, file, reader.error());
    if (base::Error err = WriteExecutable(ctx, out.Paths[i], **reader, entry.Name)) return err;
    found[i] = true;
    return {};
  };
  bool zip = archive.size() >= 4 && archive.compare(archive.size() - 4, 4, ".zip") == 0;
  out.Err = archive::Walk(ctx, archive, zip ? archive::Kind::kZip : archive::Kind::kTarGz, visit);
  // The walk's own faults (not those of the visit) name the archive as
  // this package always has.
  if (auto bad = std::dynamic_pointer_cast<archive::CorruptError>(out.Err.node())) {
    out.Err = base::Errorf("%s is not a readable archive: %w", file, base::Error::New(bad->Why()));
  }
  if (out.Err) return out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!found[i]) {
      out.Err = base::Errorf("%s does not contain %s", file, names[i]);
      return out;
    }
  }
  return out;
}

base::Error Replace(const std::string& staged, const std::string& target, bool windows) {
  if (!windows) {
    if (base::Error err = platform::Rename(staged, target)) return base::Errorf("replacing %s: %w", target, err);
    return {};
  }
  std::string aside = target + ".old";
  (void)platform::Remove(aside);
  bool moved = false;
  if (platform::Exists(target)) {
    if (base::Error err = platform::Rename(target, aside)) return base::Errorf("moving %s aside: %w", target, err);
    moved = true;
  }
  if (base::Error err = platform::Rename(staged, target)) {
    if (moved) (void)platform::Rename(aside, target);
    return base::Errorf("replacing %s: %w", target, err);
  }
  return {};
}

void RemoveLeftovers(const std::string& dir, const std::string& os) {
  if (os != "windows") return;
  for (const auto& p : Programs()) (void)platform::Remove(dir + "/" + ExeName(p, os) + ".old");
}

base::Error CheckWritable(const std::string& dir) {
  auto probe = platform::CreateTemp(dir, ".tav-update-probe-");
  if (!probe.ok()) {
    return base::Errorf(
        "%s is not writable (%w); run tav update as the user that installed tav, or install it again with install.sh "
        "--dir",
        dir, probe.error());
  }
  std::string path = probe->Path();
  (void)probe->Close();
  return platform::Remove(path);
}

}  // namespace tav::update
