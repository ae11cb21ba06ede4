#include "update/stage.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/lazylib.h"

namespace tav::update {
namespace {

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// The current entry's data, at most kEntryCap bytes; more than the cap, or
// more than the entry declared, is an error rather than a silent cut.
class EntryReader : public base::Reader {
 public:
  EntryReader(struct archive* a, std::string name, int64_t declared)
      : a_(a), name_(std::move(name)), declared_(declared) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return base::Errorf("%s", archive_error_string(a_) ? archive_error_string(a_) : "read error");
    if (got == 0) return base::ErrEOF;
    total_ += got;
    if (total_ > kEntryCap) return base::Errorf("%s is larger than %d bytes", name_, kEntryCap);
    if (declared_ >= 0 && total_ > declared_) {
      return base::Errorf("%s holds more than its declared %d bytes", name_, declared_);
    }
    return static_cast<std::size_t>(got);
  }

 private:
  struct archive* a_;
  std::string name_;
  int64_t declared_;
  int64_t total_ = 0;
};

std::string ErrorText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

base::Error Walk(const std::string& path, bool zip, const EntryVisit& visit) {
  std::string file = BaseName(path);
  if (base::Error err = platform::LoadArchive()) return base::Errorf("reading %s: %w", file, err);
  ArchivePtr a(archive_read_new());
  if (zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    return base::Errorf("%s is not a readable archive: %w", file, base::Error::New(ErrorText(a.get())));
  }
  if (!zip && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return base::Errorf("%s is not a readable archive: %w", file, base::Error::New("gzip: invalid header"));
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Errorf("%s is not a readable archive: %w", file, base::Error::New(ErrorText(a.get())));
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    bool regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                   archive_entry_symlink(e) == nullptr;
    int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    struct archive* handle = a.get();
    auto open = [handle, name, size]() -> base::Result<std::unique_ptr<base::Reader>> {
      return std::unique_ptr<base::Reader>(new EntryReader(handle, name, size));
    };
    if (base::Error err = visit(name, regular, size < 0 ? 0 : size, open)) return err;
  }
}

base::Error WriteExecutable(const std::string& path, base::Reader& r) {
  ::unlink(path.c_str());
  auto f = platform::CreateExclusive(path, 0755);
  if (!f.ok()) return base::Errorf("writing next to the running tav: %w", f.error());
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return base::Errorf("writing %s: %w", path, n.error());
    }
    if (base::Error err = f->Write(std::string_view(buf, *n))) return base::Errorf("writing %s: %w", path, err);
  }
  if (base::Error err = f->Close()) return base::Errorf("writing %s: %w", path, err);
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

base::Error WalkTarGz(const std::string& path, const EntryVisit& visit) { return Walk(path, false, visit); }
base::Error WalkZip(const std::string& path, const EntryVisit& visit) { return Walk(path, true, visit); }

Staged Stage(const std::string& archive, const std::string& dir, const std::string& os) {
  Staged out;
  std::vector<std::string> names;
  for (const auto& p : Programs()) {
    names.push_back(ExeName(p, os));
    out.Paths.push_back(dir + "/." + names.back() + ".new." + std::to_string(::getpid()));
  }
  std::vector<bool> found(names.size(), false);
  std::string file = BaseName(archive);
  auto visit = [&](const std::string& entry, bool regular, int64_t size,
                   const std::function<base::Result<std::unique_ptr<base::Reader>>()>& open) -> base::Error {
    if (!SafeEntry(entry)) return Verificationf(base::Sprintf("%s has an unsafe path %q", file, entry));
    std::string name(base::TrimPrefix(entry, "./"));
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) return {};
    if (!regular) return Verificationf(base::Sprintf("%s in %s is not a regular file", entry, file));
    if (size > kEntryCap) return base::Errorf("%s in %s is larger than %d bytes", entry, file, kEntryCap);
    auto reader = open();
    if (!reader.ok()) return base::Errorf("reading %s from %s: %w", entry, file, reader.error());
    if (base::Error err = WriteExecutable(out.Paths[i], **reader)) return err;
    found[i] = true;
    return {};
  };
  bool zip = archive.size() >= 4 && archive.compare(archive.size() - 4, 4, ".zip") == 0;
  out.Err = zip ? WalkZip(archive, visit) : WalkTarGz(archive, visit);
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
