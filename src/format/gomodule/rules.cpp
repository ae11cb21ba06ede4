/*
 * Checks Go module paths and versions and turns them into server routes. uploadPath validates
 * both, then proxyPath escapes upper case letters with EscapeModulePath, appends the @v and
 * <version>.zip elements, and joins them with api::JoinPath. checkDownloadModulePath is a stricter
 * check for module paths given to download, fileBase derives a local file name, and latestVersion
 * picks the newest parseable Go version from a list of words. checkModText scans go.mod text line
 * by line until the first module directive; compareModule unquotes that directive's value and
 * compares it with the expected path.
 */
#include <algorithm>

#include "api/segments.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "errs/errs.h"
#include "format/gomodule/gomodule.h"
#include "version/choice.h"
#include "version/go.h"

// The rules of module paths, versions, routes, local names and go.mod
// texts; no input or output happens here.
namespace tav::gomodule {
namespace {

// The longest module part fileBase keeps in a local name; longer ones keep only their last 150
// bytes.
constexpr std::size_t kMaxBase = 150;
// The longest go.mod line checkModText accepts, counting its newline.
constexpr std::size_t kMaxModLine = 65536;
// Shown in checkDownloadModulePath's message for an empty path.
constexpr const char* kExampleModule = "git.example.com/team/lib";

// A Go string literal: double quoted with backslash escapes, or back
// quoted; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view s) {
  // Two bytes are the least that can hold an opening and a closing quote.
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '`') {
    // A raw string may not hold a back quote inside it; carriage returns are dropped from its
    // value, as Go does.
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
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    // An unescaped quote or newline means the literal ended early or spans lines.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash as the last byte has nothing to escape.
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
          int h = base::HexDigit(s[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          // \x writes one raw byte, not a rune, so "\xff" gives the single byte 0xFF.
          out += static_cast<char>(v);
        } else {
          // Surrogate halves and values past the largest rune are not valid characters, so the
          // literal is refused.
          if (v > base::utf8::kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          base::utf8::AppendRune(out, v);
        }
        break;
      }
      default: {
        // The only escape left is three octal digits, with e as the first; "\101" gives 65.
        if (e < '0' || e > '7' || i + 2 > s.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          if (s[i + k] < '0' || s[i + k] > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(s[i + k] - '0');
        }
        // Three octal digits can reach 511, so "\400" (256) and above are refused.
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

// The keywords a go.mod line may begin with; any other first word makes checkModText reject the
// text.
bool isDirective(std::string_view keyword) {
  for (const char* k : {"module", "go", "toolchain", "require", "replace", "exclude", "retract", "godebug", "ignore"}) {
    if (keyword == k) return true;
  }
  return false;
}

}  // namespace

// Keeps quoted names in messages short: anything over 60 bytes becomes the first 60 plus "...".
std::string cut60(const std::string& s) { return s.size() > 60 ? s.substr(0, 60) + "..." : s; }

// Each ASCII capital becomes "!" plus its lower case form, so "BurntSushi" gives "!burnt!sushi".
// Every other rune is re-encoded, and an undecodable byte comes out as U+FFFD.
std::string EscapeModulePath(const std::string& module) {
  std::string out;
  std::string_view s = module;
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    if (d.rune >= 'A' && d.rune <= 'Z') {
      out += '!';
      out += static_cast<char>(d.rune - 'A' + 'a');
    } else {
      base::utf8::AppendRune(out, d.rune);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

base::Result<std::string> proxyPath(const std::string& module, const std::vector<std::string>& elements) {
  // The escaped path is split so each element goes through api::JoinPath on its own, which rejects
  // empty and dot elements such as "a//b" or "a/../b".
  std::vector<std::string> segments = base::Split(EscapeModulePath(module), "/");
  segments.insert(segments.end(), elements.begin(), elements.end());
  auto joined = api::JoinPath(segments);
  if (!joined.ok()) return errs::Usagef("the module path %q is not usable: %v", module, joined.error());
  // Any "%21" in the joined result goes back to "!", so the escape marks stay literal, giving
  // routes like /!corp/!lib/@v/v1.0.0.zip.
  return base::ReplaceAll(*joined, "%21", "!");
}

// Checks run in order: empty, longer than kMaxModulePath bytes, a "!", then spaces or control
// characters. A literal "!" is refused because EscapeModulePath uses it to mark capitals.
base::Error checkModulePath(const std::string& module) {
  if (module.empty()) return errs::Usagef("the module path is empty; pass --%s", "module-path");
  if (module.size() > kMaxModulePath) {
    return errs::Usagef("the module path is %d characters long; the server stores at most %d", module.size(),
                        kMaxModulePath);
  }
  if (module.find('!') != std::string::npos) {
    return errs::Usagef(
        "the module path %q contains \"!\"; pass the real path (%s), tav escapes upper case letters itself", module,
        kExampleUpper);
  }
  if (base::HasControlOrSpace(module)) {
    return errs::Usagef("the module path %q contains a space or control character", module);
  }
  return {};
}

base::Result<std::string> uploadPath(const std::string& module, const std::string& version) {
  if (base::Error err = checkModulePath(module)) return err;
  // Only the shape is checked: "v1" passes, while "v", "1.0.0", "v1/2" and "v1 2" fail. No
  // semantic-version parse happens here.
  if (version.size() < 2 || version[0] != 'v' || version.find('/') != std::string::npos ||
      base::HasControlOrSpace(version)) {
    return errs::Usagef(
        "the module version %q must look like v1.2.3 (a go module version starts with v; no slash or "
        "space)",
        version);
  }
  // The version becomes the file name <version>.zip under @v, so v1.2.3 gives @v/v1.2.3.zip.
  return proxyPath(module, {"@v", version + ".zip"});
}

base::Error checkEntryName(const std::string& name) {
  // Empty names, a leading slash and any backslash are refused outright.
  bool bad = name.empty() || name[0] == '/' || name.find('\\') != std::string::npos;
  // Only an element that is exactly ".." counts, so "a..b" and "..c" pass.
  for (const std::string& element : base::Split(name, "/")) bad = bad || element == "..";
  if (bad) {
    return base::Errorf(
        "it has the entry %q, whose name could leave the module directory (an absolute name, a \"..\" element or a "
        "backslash)",
        cut60(name));
  }
  return {};
}

// Words that ParseGoVersion rejects are skipped. The rest go to version::Newest with a tier
// (release when there is no prerelease part, pseudo-version, or other prerelease) and are ordered
// by CompareGoVersions. The word is returned as spelled, and {"", false} means no word parsed.
std::pair<std::string, bool> latestVersion(const std::vector<std::string>& words) {
  struct Candidate {
    // Points into words; the chosen word is copied into the result before the function returns.
    const std::string* word;
    version::GoVersion v;
  };
  version::Newest<Candidate> newest(
      [](const Candidate& a, const Candidate& b) { return version::CompareGoVersions(a.v, b.v) > 0; });
  for (const std::string& w : words) {
    auto [v, ok] = version::ParseGoVersion(w);
    if (!ok) continue;
    version::Tier tier = v.pre.empty() ? version::Tier::kRelease
                         : v.pseudo    ? version::Tier::kPseudo
                                       : version::Tier::kPrerelease;
    newest.Offer({&w, std::move(v)}, tier);
  }
  if (const Candidate* best = newest.Best()) return {*best->word, true};
  return {"", false};
}

// Stricter than checkModulePath: besides "!", it also refuses @ ? # % and backslash, and any
// empty, "." or ".." element.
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
  if (base::HasControlOrSpace(module)) {
    return errs::Usagef("the module path %q contains a space or control character", module);
  }
  for (const std::string& element : base::Split(module, "/")) {
    if (element.empty() || element == "." || element == "..") {
      return errs::Usagef("the module path %q has an empty, \".\" or \"..\" element", module);
    }
  }
  return {};
}

std::string fileBase(const std::string& module, const std::string& version) {
  // Slashes become underscores, so corp/lib at v1.2.3 gives "corp_lib-v1.2.3".
  std::string base = base::ReplaceAll(module, "/", "_");
  if (base.size() > kMaxBase) {
    // An over-long base keeps its tail, then drops leading UTF-8 continuation bytes and any
    // leading '.', '_' or '-', so the name starts on a whole character.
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

base::Error compareModule(const std::string& declared, const std::string& module) {
  // Surrounding space is trimmed. A quoted value is unquoted; if unquote fails, the raw text is
  // compared as it stands.
  std::string text(base::TrimSpace(declared));
  if (!text.empty() && (text[0] == '"' || text[0] == '`')) {
    if (auto u = unquote(text)) text = *u;
  }
  if (text == module) return {};
  return base::Errorf("it declares the module %q, not %q", cut60(text), module);
}

// Blank lines and // comments are skipped. The first module directive decides the result, whether
// on its own line or as the first line of a module ( ) block. Other blocks are passed over line by
// line until ")".
base::Error checkModText(std::string_view text, const std::string& module) {
  std::string block;  // the keyword of the open block
  bool in_block = false;
  std::string_view rest_text = text;
  while (!rest_text.empty()) {
    std::size_t nl = rest_text.find('\n');
    std::size_t len = nl == std::string_view::npos ? rest_text.size() : nl + 1;
    // len counts the newline, so a line of exactly 65536 bytes including it still passes.
    if (len > kMaxModLine) return base::Errorf("it has a line longer than %d bytes", kMaxModLine);
    std::string_view line = rest_text.substr(0, nl == std::string_view::npos ? rest_text.size() : nl);
    rest_text.remove_prefix(len);
    // Everything from the first "//" on is dropped, wherever it stands on the line.
    if (std::size_t c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (in_block) {
      if (line == ")") {
        in_block = false;
        continue;
      }
      // Inside a module block, the first non-empty line is the path.
      if (block == "module") return compareModule(std::string(line), module);
      continue;
    }
    // Searching from index 1 makes the keyword at least one byte long. "module(" splits into
    // keyword "module" and rest "(", just as "module (" does.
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
    // Once the module directive is found, later lines are never read.
    if (keyword == "module") return compareModule(std::string(rest), module);
  }
  return base::Errorf("it has no module directive, so it is not a go.mod file");
}

}  // namespace tav::gomodule
