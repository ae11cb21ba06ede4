// The properties the fuzz targets of the image model check, shared by the
// libFuzzer driver and the corpus replay under ctest. Check returns "" when
// every property holds, else what broke.
//
//   manifest   parseManifest under each handled media type (and none): an
//              accepted index has children that pass checkDescriptor, an
//              accepted image a config and layers that do; a descriptor
//              written and read again keeps its fields
//   challenge  WWW-Authenticate values (one per line): every challenge has a
//              scheme, every parameter name is lower case
//   link       Link values (one per line): a next page is a text of the input
//   reference  "name\nversion": an accepted reference passes the image-name
//              and reference checks, and its layout name stays one file name
//   platform   an accepted platform parses again from its text form into an
//              equal one with the same text (normalising twice changes nothing)
//   tarindex   a tar file indexed: every name is clean, every member and
//              every name that resolves through links lies inside the file
//   archive    a file opened as an image archive (gzip, OCI tar, docker
//              save): every image's manifest read, every temporary file
//              closed (it never has a name) after Close or after a refusal
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tarindex.h"

#include "format/docker/docker.h"
#include "format/docker/imagearchive.h"
#include "format/docker/manifest.h"
#include "format/docker/pull.h"
#include "format/ociutil/ociutil.h"
#include "httpx/challenge.h"

namespace tav::docker::fuzz {

inline std::vector<std::string> Lines(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= data.size()) {
    auto nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    out.emplace_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline std::string CheckManifest(std::string_view data) {
  std::vector<std::string> types = manifestMediaTypes();
  types.push_back("");
  types.push_back("application/json");
  for (const auto& given : types) {
    auto pm = parseManifest(data, given);
    if (!pm.ok()) continue;
    std::vector<descriptor> all = pm->Kind == manifestKind::kIndex ? pm->Children : pm->Layers;
    if (pm->Kind == manifestKind::kIndex && all.empty()) return "an index without children was accepted";
    if (pm->Kind == manifestKind::kImage) all.push_back(pm->Config);
    for (const auto& d : all) {
      if (checkDescriptor(d)) return "an accepted manifest holds a bad descriptor";
      std::string text = writeDescriptor(d);
      auto v = json::Parse(text);
      if (!v.ok()) return "a written descriptor is not JSON";
      descriptor back = readDescriptor(*v);
      if (back.Digest != d.Digest || back.Size != d.Size || back.MediaType != d.MediaType) {
        return "a descriptor changed on its way through JSON";
      }
      if (static_cast<bool>(back.Platform) != static_cast<bool>(d.Platform)) return "a platform was lost";
    }
    auto sel = selectPlatform(pm->Children, hostPlatform());
    (void)sel;
  }
  return "";
}

inline std::string CheckChallenge(std::string_view data) {
  for (const auto& c : httpx::ParseChallenges(Lines(data))) {
    if (c.Scheme.empty()) return "a challenge without a scheme";
    for (const auto& [name, value] : c.Params) {
      if (name.empty()) return "a parameter without a name";
      for (char ch : name) {
        if (ch >= 'A' && ch <= 'Z') return "a parameter name in upper case";
      }
    }
  }
  return "";
}

inline std::string CheckLink(std::string_view data) {
  std::string next = ociutil::NextLink(Lines(data));
  if (!next.empty() && data.find(next) == std::string_view::npos) return "a next page that is not in the input";
  return "";
}

inline std::string CheckReference(std::string_view data) {
  auto nl = data.find('\n');
  std::string name(data.substr(0, nl));
  std::string version(nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1));
  auto got = splitImageRef(name, version);
  if (!got.ok()) return "";
  if (checkImage(got->first)) return "an accepted image name fails the name check";
  if (ociutil::CheckReference(got->second)) return "an accepted reference fails the reference check";
  std::string layout = layoutName(got->first, got->second);
  if (layout.empty() || layout == "." || layout == ".." || layout.find('/') != std::string::npos ||
      layout.find('\0') != std::string::npos) {
    return "a layout name that is not one file name";
  }
  return "";
}

inline std::string CheckPlatform(std::string_view data) {
  auto p = parsePlatform(data);
  if (!p.ok()) return "";
  auto again = parsePlatform(p->String());
  if (!again.ok()) return "the text form of a platform does not parse";
  if (!again->equal(*p) || again->String() != p->String()) return "normalising twice changed the platform";
  return "";
}

inline std::string CheckTarIndex(std::string_view data) {
  const auto size = static_cast<int64_t>(data.size());
  platform::BytesAt r{std::string(data)};
  auto idx = archive::IndexTar(r, size, archive::TarLimits{.MaxNames = 2000});
  if (!idx.ok()) return "";
  for (const auto& [name, e] : idx->Entries()) {
    if (name != archive::CleanTarName(name)) return "a name in the index is not clean";
    if (e.Link.empty() && (e.Off < 512 || e.Size < 0 || e.Off > size - e.Size)) return "a member outside the file";
    auto m = idx->Resolve(name);
    if (m && (!m->Link.empty() || m->Off < 512 || m->Size < 0 || m->Off > size - m->Size)) {
      return "a name resolves outside the file";
    }
  }
  return "";
}

inline std::string CheckArchive(std::string_view data) {
  // One scratch directory per process, removed at exit.
  struct Scratch {
    std::string path;
    Scratch() {
      path = std::filesystem::temp_directory_path().string() + "/tav-fuzz-XXXXXX";
      if (::mkdtemp(path.data()) == nullptr) std::abort();
      std::filesystem::create_directory(path + "/tmp");
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Scratch scratch;
  const std::string& dir = scratch.path;
  {
    std::ofstream out(dir + "/input", std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  {
    auto a = openArchive(base::Context(), dir + "/input",
                         archiveOptions{.MaxDecompressed = 4 << 20, .TempDir = dir + "/tmp"});
    if (a.ok()) {
      if ((*a)->refs.empty()) return "an open archive without images";
      for (const auto& ref : (*a)->refs) {
        auto doc = (*a)->document(*ref.desc);
        if (doc.ok() && doc->has_value() && ociutil::DigestAs(ref.desc->Digest, **doc) != ref.desc->Digest) {
          return "a manifest read that does not match its digest";
        }
      }
      (void)(*a)->Close();
    }
  }
  if (!std::filesystem::is_empty(dir + "/tmp")) return "a temporary file was left behind";
  // The temporary files have no name: one still open is one left behind.
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(dir + "/tmp/")) return "a temporary file was left open";
  }
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "tarindex") return CheckTarIndex(data);
  if (target == "archive") return CheckArchive(data);
  if (target == "manifest") return CheckManifest(data);
  if (target == "challenge") return CheckChallenge(data);
  if (target == "link") return CheckLink(data);
  if (target == "reference") return CheckReference(data);
  if (target == "platform") return CheckPlatform(data);
  return "unknown fuzz target";
}

}  // namespace tav::docker::fuzz
