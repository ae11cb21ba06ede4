/*
 * Downloads, verifies and installs a release into a directory. Install creates a temporary
 * directory, streams the archive into it while hashing SHA-256, and fetches checksums.txt. It
 * checks the cosign signature on that file, or warns when cosign is missing, then matches the
 * archive digest against the file. The staged programs are renamed over the installed ones, the
 * directory is synced, and the new tav is run to confirm its version. Scope guards remove the
 * temporary directory and leftover staged files on every return.
 */
#include "update/install.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/strings.h"
#include "download/copy.h"
#include "json/read.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/lazylib.h"
#include "update/stage.h"

namespace tav::update {
namespace {

constexpr std::string_view kCosign = "cosign";

// Sixty-four is the length of a SHA-256 digest written in hex.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), base::IsHexDigit);
}

// Splits on runs of whitespace and drops empty pieces. Example: "  ab \t cd " gives ["ab", "cd"].
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !base::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The file is created new with mode 0600 exactly; on failure the error names the path.
base::Error WriteSmallFile(const std::string& path, std::string_view data) {
  if (base::Error err = platform::WriteNewFile(path, data, 0600, platform::NewMode::kExact)) {
    return base::Errorf("writing %s: %w", path, err);
  }
  return {};
}

}  // namespace

// Only lines with exactly two fields count, and the name may carry a leading "*". Zero matches or
// several matches both fail, so a duplicated entry is never chosen between. Both digests are
// lowercased before comparing.
base::Error VerifyChecksum(std::string_view checksums, const std::string& name, const std::string& digest) {
  std::vector<std::string> matches;
  for (const auto& line : base::Split(checksums, "\n")) {
    auto fields = Fields(line);
    if (fields.size() == 2 && (fields[1] == name || fields[1] == "*" + name)) matches.push_back(fields[0]);
  }
  if (matches.size() != 1) {
    return Verificationf(base::Sprintf("checksums.txt has %d lines for %s, expected exactly 1", matches.size(), name));
  }
  if (!IsHex64(matches[0])) return Verificationf("checksums.txt has a malformed checksum for " + name);
  std::string want = base::ToLower(matches[0]);
  std::string got = base::ToLower(digest);
  if (want != got) {
    return Verificationf(
        base::Sprintf("the SHA-256 of %s does not match checksums.txt (expected %s, got %s)", name, want, got));
  }
  return {};
}

base::Result<std::string> Updater::Download(const base::Context& ctx, const std::string& url,
                                            const std::string& path) const {
  // The crypto library is loaded before anything is opened. The exclusive create fails if the path
  // already exists.
  if (base::Error err = platform::LoadCrypto()) return base::Errorf("downloading %s: %w", url, err);
  auto resp = Source.Open(ctx, url);
  if (!resp.ok()) return resp.error();
  auto f = platform::CreateExclusive(path, 0600);
  if (!f.ok()) return base::Errorf("creating %s: %w", path, f.error());
  platform::Hash md("sha256");
  if (!md.Usable()) {
    return base::Errorf("downloading %s: %w", url, base::Error::New("sha256 is not available"));
  }
  // Each chunk is hashed as it is written, and the copy stops at kArchiveCap.
  download::Copied copied =
      download::CopyToFile(ctx, *resp->Body, *f, kArchiveCap, [&](std::string_view b) { md.Write(b); });
  // A read error is reported in preference to a write error.
  base::Error copy_err = copied.ReadErr ? copied.ReadErr : copied.WriteErr;
  // The file is closed even after a copy error; a copy error is still reported ahead of a close
  // error.
  base::Error close_err = f->Close();
  if (copy_err) return base::Errorf("downloading %s: %w", url, copy_err);
  if (close_err) return base::Errorf("downloading %s: %w", url, close_err);
  // An over-limit download returns an error even though the capped bytes were written.
  if (copied.OverLimit) return base::Errorf("%s is larger than %d bytes", url, kArchiveCap);
  return base::Hex(md.Sum());
}

// Returns empty when there is no Getenv or when the source uses the default base URL. Otherwise it
// returns the trimmed TAVRIN_UPDATE_COSIGN_KEY, and an empty value selects identity verification.
std::string Updater::TestKey() const {
  if (!Getenv) return {};
  auto def = CheckBaseURL(BuildSettings().DefaultBaseURL);
  if (def.ok() && Source.BaseURL() == *def) return {};
  return std::string(base::TrimSpace(Getenv("TAVRIN_UPDATE_COSIGN_KEY")));
}

base::Result<std::string> Updater::VerifySignature(const base::Context& ctx, const std::string& checksums_path,
                                                   const Release& release) const {
  // Without LookPath, cosign is treated as not installed.
  auto cosign = LookPath ? LookPath(std::string(kCosign)) : base::Result<std::string>(base::Error::New("no lookup"));
  if (!cosign.ok()) {
    // A missing cosign is an error only with RequireSignature; otherwise the result text records
    // that the signature was not verified.
    if (RequireSignature) {
      return Verificationf("--require-signature was given but cosign is not installed (" +
                           BuildSettings().CosignGuideURL + ")");
    }
    if (Out) {
      (void)Out->Write(
          "Warning: cosign is not installed: the signature of checksums.txt was NOT verified.\n"
          "Only the SHA-256 checksum is checked. That catches a damaged download, not a tampered server.\n"
          "Install cosign and run again, or pass --require-signature to make this an error.\n");
    }
    return std::string("not verified (cosign is not installed)");
  }
  auto bundle = Source.Get(ctx, release.SignatureURL, kDocumentCap);
  if (!bundle.ok()) {
    return Verificationf("the signature of checksums.txt could not be downloaded: " + bundle.error().Message());
  }
  // The bundle is written beside checksums.txt. The file path is the last cosign argument, after
  // either the key options or the identity and issuer options.
  std::string bundle_path = checksums_path + ".sigstore.json";
  if (base::Error err = WriteSmallFile(bundle_path, *bundle)) return err;
  std::string identity = BuildSettings().IdentityPrefix + release.Version;
  std::vector<std::string> args = {"verify-blob", "--bundle", bundle_path};
  std::string text;
  if (std::string key = TestKey(); !key.empty()) {
    args.insert(args.end(), {"--key", key, "--insecure-ignore-tlog"});
    text = "verified (cosign, test key " + key + ")";
  } else {
    args.insert(args.end(),
                {"--certificate-identity", identity, "--certificate-oidc-issuer", BuildSettings().OIDCIssuer});
    text = "verified (cosign, " + identity + ")";
  }
  args.push_back(checksums_path);
  RunResult run = Run(ctx, *cosign, args);
  if (run.Err) {
    if (Out && !run.Output.empty()) (void)Out->Write(run.Output);
    // A cancelled or expired context is reported as itself rather than as an invalid signature.
    if (base::Error err = ctx.Err()) return err;
    return Verificationf("the signature of checksums.txt is not valid for " + identity);
  }
  return text;
}

// Runs "version --output json" and reads the string "version" from the returned object. A failed
// run, output that is not an object, or any other version all produce the error.
base::Error Updater::CheckInstalled(const base::Context& ctx, const std::string& path,
                                    const std::string& version) const {
  RunResult run = Run(ctx, path, {"version", "--output", "json"});
  std::string got;
  if (!run.Err) {
    auto value = json::Parse(run.Output);
    if (value.ok() && value->kind() == json::Kind::kObject) json::Object(*value).Get("version", got);
  }
  if (!run.Err && got == version) return {};
  return base::Errorf("%s reports version %q, expected %s; the new files were left in place", path, got, version);
}

base::Result<Result> Updater::Install(const base::Context& ctx, const std::string& dir, const Release& release) const {
  auto tmp = platform::MakeTempDir("tav-update-");
  if (!tmp.ok()) return base::Errorf("creating a temporary directory: %w", tmp.error());
  // The temporary directory is removed on every return, success included.
  auto remove_tmp = base::ScopeExit([&] { (void)platform::RemoveAll(*tmp); });

  std::string archive = *tmp + "/" + release.Archive;
  auto digest = Download(ctx, release.ArchiveURL, archive);
  if (!digest.ok()) return digest.error();
  auto checksums = Source.Get(ctx, release.ChecksumsURL, kDocumentCap);
  if (!checksums.ok()) return checksums.error();
  std::string checksums_path = *tmp + "/" + base::BaseName(release.ChecksumsURL);
  // It is written to disk because cosign verifies a file path.
  if (base::Error err = WriteSmallFile(checksums_path, *checksums)) return err;
  // The signature over checksums.txt is checked before that file's contents are used to judge the
  // archive digest.
  auto signature = VerifySignature(ctx, checksums_path, release);
  if (!signature.ok()) return signature.error();
  if (base::Error err = VerifyChecksum(*checksums, release.Archive, *digest)) return err;

  Staged staged = Stage(ctx, archive, dir, OS);
  // Removes any staged file still present on each return; removal errors are ignored.
  auto remove_staged = base::ScopeExit([&] {
    for (const auto& p : staged.Paths) (void)platform::Remove(p);
  });
  if (staged.Err) return staged.Err;
  if (base::Error err = ctx.Err()) return err;
  const auto& programs = Programs();
  base::Error replace_err;
  // staged.Paths pairs with Programs() by index, and the loop stops at the first failed Replace.
  for (std::size_t i = 0; i < programs.size() && !replace_err; ++i) {
    replace_err = Replace(staged.Paths[i], dir + "/" + ExeName(programs[i], OS), OS == "windows");
  }
  // The renames are made durable before anything else happens, so that a
  // crash never leaves the directory half-replaced.
  base::Error sync_err = platform::SyncDir(dir);
  if (replace_err) return replace_err;
  if (sync_err) return base::Errorf("replacing %s: %w", dir, sync_err);
  if (base::Error err = CheckInstalled(ctx, dir + "/" + ExeName("tav", OS), release.Version)) return err;
  // The result carries the installed version, the directory, the checksum text and the signature
  // text from VerifySignature.
  return Result{release.Version, dir, "verified (sha256, " + release.Archive + ")", *signature};
}

}  // namespace tav::update
