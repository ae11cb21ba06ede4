#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/gomodule/gomodule.h"
#include "json/read.h"
#include "platform/files.h"
#include "platform/openfile.h"

namespace tav::gomodule {
namespace {

constexpr std::size_t kMaxVersion = 100;
constexpr int64_t kMaxList = 8388608;
constexpr int64_t kMaxInfo = 1048576;
constexpr int64_t kMaxModRead = 1048576;
constexpr std::size_t kMaxModLine = 65536;
constexpr std::size_t kMaxBase = 150;
constexpr const char* kExampleModule = "git.example.com/team/lib";

const RE2& versionPattern() {
  static const RE2& re = *new RE2(
      R"(v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?)");
  return re;
}

const RE2& pseudoPattern() {
  static const RE2& re = *new RE2(R"((?:^|[.-])[0-9]{14}-[0-9a-f]{12,}$)");
  return re;
}

bool isVersion(const std::string& text) { return RE2::FullMatch(text, versionPattern()); }

// The "Version" member of a JSON document, read leniently.
base::Result<std::string> versionMember(const std::string& text) {
  auto value = json::Parse(text);
  if (!value.ok()) return value.error();
  std::string version;
  if (base::Error err =
          json::ReadObject(*value, "gomodule.versionInfo", [&](const json::Object& o) { o.Get("Version", version); })) {
    return err;
  }
  return version;
}

// A Go string literal: double quoted with backslash escapes, or back
// quoted; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '`') {
    if (s.back() != '`' || s.substr(1, s.size() - 2).find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : s.substr(1, s.size() - 2)) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return std::nullopt;
        uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          int h = hex(s[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > base::utf8::kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          base::utf8::AppendRune(out, v);
        }
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 > s.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          if (s[i + k] < '0' || s[i + k] > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(s[i + k] - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

bool isDirective(std::string_view keyword) {
  for (const char* k : {"module", "go", "toolchain", "require", "replace", "exclude", "retract", "godebug", "ignore"}) {
    if (keyword == k) return true;
  }
  return false;
}

struct File {
  std::string ext, local, dest, stage, url;
};

}  // namespace

std::pair<semver, bool> parseSemver(const std::string& text) {
  semver v;
  if (!RE2::FullMatch(text, versionPattern(), &v.major, &v.minor, &v.patch, &v.pre)) return {semver{}, false};
  v.pseudo = !v.pre.empty() && RE2::PartialMatch(v.pre, pseudoPattern());
  return {v, true};
}

int compareNumbers(const std::string& a, const std::string& b) {
  std::string_view x = a, y = b;
  while (!x.empty() && x.front() == '0') x.remove_prefix(1);
  while (!y.empty() && y.front() == '0') y.remove_prefix(1);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compareIdentifier(const std::string& a, const std::string& b) {
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) return compareNumbers(a, b);
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compareSemver(const semver& a, const semver& b) {
  if (int c = compareNumbers(a.major, b.major)) return c;
  if (int c = compareNumbers(a.minor, b.minor)) return c;
  if (int c = compareNumbers(a.patch, b.patch)) return c;
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  std::vector<std::string> x = base::Split(a.pre, "."), y = base::Split(b.pre, ".");
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (int c = compareIdentifier(x[i], y[i])) return c;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

std::pair<std::string, bool> latestVersion(const std::vector<std::string>& words) {
  struct Best {
    std::string word;
    semver v;
    bool set = false;
  } best[3];  // release, tagged pre-release, pseudo-version
  for (const std::string& w : words) {
    auto [v, ok] = parseSemver(w);
    if (!ok) continue;
    Best& b = best[v.pre.empty() ? 0 : v.pseudo ? 2 : 1];
    if (!b.set || compareSemver(v, b.v) > 0) b = {w, v, true};
  }
  for (const Best& b : best) {
    if (b.set) return {b.word, true};
  }
  return {"", false};
}

base::Error checkDownloadModulePath(const std::string& module) {
  if (module.empty()) return errs::Usagef("the module path is empty; name the module, for example %s", kExampleModule);
  if (module.size() > kMaxModulePath) {
    return errs::Usagef("the module path is %d characters long; the server stores at most %d", module.size(),
                        kMaxModulePath);
  }
  if (module.find_first_of("!@?#%\\") != std::string::npos) {
    return errs::Usagef("%q is not a module path; write the real path (%s), tav escapes upper case letters itself",
                        module, kExampleUpper);
  }
  if (hasUnusable(module)) return errs::Usagef("the module path %q contains a space or control character", module);
  for (const std::string& element : base::Split(module, "/")) {
    if (element.empty() || element == "." || element == "..") {
      return errs::Usagef("the module path %q has an empty, \".\" or \"..\" element", module);
    }
  }
  return {};
}

base::Result<std::string> resolveLatest(const base::Context& ctx, download::Fetcher& fetcher,
                                        const std::string& base_url, const std::string& module) {
  auto list_path = proxyPath(module, {"@v", "list"});
  if (!list_path.ok()) return list_path.error();
  auto list = fetcher.Bytes(ctx, base_url + *list_path, kMaxList, false);
  if (list.ok()) {
    // The words between ASCII white space; the list holds nothing else.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::vector<std::string> words;
    std::string_view rest = *list;
    while (!rest.empty()) {
      std::size_t i = 0;
      while (i < rest.size() && space(rest[i])) ++i;
      std::size_t j = i;
      while (j < rest.size() && !space(rest[j])) ++j;
      if (j > i) words.emplace_back(rest.substr(i, j - i));
      rest.remove_prefix(j);
    }
    if (auto [v, ok] = latestVersion(words); ok) return v;
  } else if (!download::IsNotFound(list.error())) {
    return base::Errorf("reading the version list of %s: %w", module, list.error());
  }
  auto latest_path = proxyPath(module, {"@latest"});
  if (!latest_path.ok()) return latest_path.error();
  auto latest = fetcher.Bytes(ctx, base_url + *latest_path, kMaxList, false);
  if (!latest.ok()) {
    if (download::IsNotFound(latest.error())) {
      return base::Errorf("the repository has no module %q (GET @v/list and @latest found no version): %w", module,
                          latest.error());
    }
    return base::Errorf("reading @latest of %s: %w", module, latest.error());
  }
  auto version = versionMember(*latest);
  if (!version.ok()) return base::Errorf("@latest of %s is not valid JSON: %w", module, version.error());
  if (!isVersion(*version)) {
    return base::Errorf("@latest of %s names %q, which is not a module version", module, cut60(*version));
  }
  return *version;
}

std::string fileBase(const std::string& module, const std::string& version) {
  std::string base = base::ReplaceAll(module, "/", "_");
  if (base.size() > kMaxBase) {
    base = base.substr(base.size() - kMaxBase);
    std::size_t i = 0;
    while (i < base.size()) {
      auto c = static_cast<unsigned char>(base[i]);
      if ((c & 0xC0) != 0x80 && c != '.' && c != '_' && c != '-') break;
      ++i;
    }
    base = base.substr(i);
  }
  return base + "-" + version;
}

base::Result<std::string> readSmall(const std::string& path, int64_t limit) {
  auto f = platform::OpenRead(path);
  if (!f.ok()) return f.error();
  std::string out;
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return n.error();
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
    if (static_cast<int64_t>(out.size()) > limit) return base::Errorf("it is larger than %d bytes", limit);
  }
  return out;
}

base::Error checkInfo(const std::string& staged, const std::string& version) {
  auto text = readSmall(staged, kMaxInfo);
  if (!text.ok()) return text.error();
  auto found = versionMember(*text);
  if (!found.ok()) return base::Errorf("it is not a version info document (JSON): %w", found.error());
  if (*found != version) return base::Errorf("it describes version %q, not %q", cut60(*found), version);
  return {};
}

base::Error compareModule(const std::string& declared, const std::string& module) {
  std::string text(base::TrimSpace(declared));
  if (!text.empty() && (text[0] == '"' || text[0] == '`')) {
    if (auto u = unquote(text)) text = *u;
  }
  if (text == module) return {};
  return base::Errorf("it declares the module %q, not %q", cut60(text), module);
}

base::Error checkMod(const std::string& staged, const std::string& module) {
  auto f = platform::OpenRead(staged);
  if (!f.ok()) return f.error();
  std::string text;
  std::string buf(64 << 10, '\0');
  while (static_cast<int64_t>(text.size()) < kMaxModRead) {
    auto n = f->Read(buf.data(), std::min<std::size_t>(buf.size(), kMaxModRead - text.size()));
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return n.error();
    }
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  f->Close();
  std::string block;  // the keyword of the open block
  bool in_block = false;
  std::string_view rest_text = text;
  while (!rest_text.empty()) {
    std::size_t nl = rest_text.find('\n');
    std::size_t len = nl == std::string_view::npos ? rest_text.size() : nl + 1;
    if (len > kMaxModLine) return base::Errorf("it has a line longer than %d bytes", kMaxModLine);
    std::string_view line = rest_text.substr(0, nl == std::string_view::npos ? rest_text.size() : nl);
    rest_text.remove_prefix(len);
    if (std::size_t c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (in_block) {
      if (line == ")") {
        in_block = false;
        continue;
      }
      if (block == "module") return compareModule(std::string(line), module);
      continue;
    }
    std::size_t cut = line.find_first_of(" \t(", 1);
    std::string_view keyword = cut == std::string_view::npos ? line : line.substr(0, cut);
    std::string_view rest = cut == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(cut));
    if (!isDirective(keyword)) {
      return base::Errorf("it starts with %q, so it is not a go.mod file", cut60(std::string(keyword)));
    }
    if (rest == "(") {
      in_block = true;
      block = std::string(keyword);
      continue;
    }
    if (keyword == "module") return compareModule(std::string(rest), module);
  }
  return base::Errorf("it has no module directive, so it is not a go.mod file");
}

format::DownloadSpec Go::DownloadSpec() const {
  return {"<module-path>",
          "Download a module version from a Go proxy (GOPROXY) repository. Without --version\ntav finds the latest "
          "version the way the go command does: it reads\n<repo>/<module>/@v/list (the highest release, else the "
          "highest tagged\npre-release, else the highest pseudo-version) and, when that list is empty,\n"
          "<repo>/<module>/@latest. Then it downloads the three files of the version, each\nwith a request of its "
          "own: .info, .mod and .zip. Upper case letters of the\nmodule path are escaped as the proxy protocol says "
          "(MyOrg becomes\n!my!org in the URL).\n\nThe files are stored as <module path with / as _>-<version>.info, "
          ".mod and .zip\n(a long path is cut from the left). The proxy publishes no checksum (there is no\nchecksum "
          "database), so none of them can be verified against a digest; tav checks\ninstead that the .info names the "
          "requested version, that the .mod declares the\nmodule path, and that the .zip is a zip whose entries all "
          "lie under <module>@<version>/, and reports\nthe files as not verified. Nothing is stored unless all three "
          "pass."};
}

base::Result<format::DownloadResult> Go::Download(const base::Context& ctx, const format::DownloadRequest& req) const {
  const std::string& module = req.Name;
  if (base::Error err = checkDownloadModulePath(module)) return err;
  std::string version = req.Version == "latest" ? "" : req.Version;
  if (!version.empty() && !isVersion(version)) {
    return errs::Usagef(
        "the module version %q must look like v1.2.3 (vMAJOR.MINOR.PATCH, optionally with a pre-release such as -rc.1)",
        version);
  }
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  std::string base_url = req.Target.RepoURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (version.empty()) {
    auto latest = resolveLatest(ctx, *fetcher, base_url, module);
    if (!latest.ok()) return latest.error();
    version = *latest;
  }
  if (version.size() > kMaxVersion) {
    return errs::Usagef("the module version is %d characters long; the server stores at most %d", version.size(),
                        kMaxVersion);
  }
  std::string base = fileBase(module, version);
  std::vector<File> files;  // in the order they are listed: .zip, .mod, .info
  for (const char* ext : {".zip", ".mod", ".info"}) {
    File f;
    f.ext = ext;
    f.local = base + ext;
    auto dest = download::FileName(req.Dir, f.local);
    if (!dest.ok()) return errs::Usagef("%v", dest.error());
    f.dest = *dest;
    auto stage = download::FileName(req.Dir, "." + f.local + ".tav-stage");
    if (!stage.ok()) return errs::Usagef("%v", stage.error());
    f.stage = *stage;
    if (!req.Overwrite && platform::Exists(f.dest)) {
      return errs::Usagef("%s already exists; pass --force to replace it", f.dest);
    }
    auto path = proxyPath(module, {"@v", version + ext});
    if (!path.ok()) return path.error();
    f.url = base_url + *path;
    files.push_back(std::move(f));
  }
  base::ScopeExit cleanup([&] {
    for (const File& f : files) (void)platform::Remove(f.stage);
  });
  std::vector<download::Result> got(files.size());
  for (std::size_t i : {2, 1, 0}) {  // .info, .mod, .zip
    const File& f = files[i];
    auto res = fetcher->Fetch(ctx, {.URL = f.url, .Dest = f.stage, .Overwrite = true});
    if (!res.ok()) return base::Errorf("downloading %s: %w", f.local, res.error());
    got[i] = *res;
    base::Error bad = f.ext == ".info"  ? checkInfo(f.stage, version)
                      : f.ext == ".mod" ? checkMod(f.stage, module)
                                        : checkZip(ctx, f.stage, module, version);
    if (bad) return base::Errorf("%s from %s is not usable, nothing was stored: %w", f.local, module, bad);
  }
  if (base::Error err = ctx.Err()) return err;
  for (std::size_t i : {2, 1, 0}) {
    if (base::Error err = platform::Rename(files[i].stage, files[i].dest)) {
      return base::Errorf("moving the download into place: %w", err);
    }
  }
  (void)platform::SyncDir(std::filesystem::path(files[0].dest).parent_path().string());
  format::DownloadResult result;
  for (std::size_t i = 0; i < files.size(); ++i) {
    download::Result r = got[i];
    r.Path = files[i].dest;
    result.Files.push_back({module, version, r});
  }
  return result;
}

}  // namespace tav::gomodule
