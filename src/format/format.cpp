/*
 * Turns the format enums into display text and environment references, finds a format's setup
 * target for a scope, parses the --scope value, and renders a setup command as shell text.
 * Command::String relies on ShellWord, which quotes only the words that need quoting.
 */
#include "format/format.h"

#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"

namespace tav::format {

std::string String(EnvRefStyle style) {
  switch (style) {
    case EnvRefStyle::kNone: return "none";
    case EnvRefStyle::kDollarBrace: return "${NAME}";
    case EnvRefStyle::kEnvDot: return "${env.NAME}";
    case EnvRefStyle::kPercent: return "%NAME%";
    case EnvRefStyle::kDollar: return "$NAME";
  }
  // A value outside the enumerators skips every case and reaches this line, so 7 prints as
  // "envref(7)".
  return base::Sprintf("envref(%d)", static_cast<int64_t>(style));
}

std::string Ref(EnvRefStyle style, const std::string& name) {
  switch (style) {
    case EnvRefStyle::kNone: return "";
    case EnvRefStyle::kDollarBrace: return "${" + name + "}";
    case EnvRefStyle::kEnvDot: return "${env." + name + "}";
    case EnvRefStyle::kPercent: return "%" + name + "%";
    case EnvRefStyle::kDollar: return "$" + name;
  }
  // A style outside the enumerators also yields the empty string, so callers cannot tell it apart
  // from kNone by the result.
  return "";
}

bool Supported(EnvRefStyle style) { return style != EnvRefStyle::kNone; }

std::string String(PushKind kind) {
  switch (kind) {
    case PushKind::kNone: return "none";
    case PushKind::kFile: return "file";
    case PushKind::kMultiFile: return "multi-file";
    case PushKind::kDocument: return "document";
    case PushKind::kExternalTool: return "external-tool";
    case PushKind::kOCI: return "oci";
  }
  return base::Sprintf("pushkind(%d)", static_cast<int64_t>(kind));
}

std::optional<SetupTarget> Traits::Target(const ::tav::format::Scope& scope) const {
  // SetupTargets is scanned in order and the first exact match wins, so "User" never matches
  // kScopeUser.
  for (const auto& t : SetupTargets) {
    if (t.Scope == scope) return t;
  }
  return std::nullopt;
}

base::Result<Scope> ParseScope(const std::string& text) {
  // The comparison is case-sensitive, so "User" is refused with a usage error.
  if (text == kScopeUser || text == kScopeProject) return Scope(text);
  return errs::Usagef("unknown --scope %q; use user or project", text);
}

std::string ScopeList(const std::vector<Scope>& scopes) { return base::Join(scopes, ", "); }

std::string ShellWord(const std::string& text) {
  // An empty text starts as not plain so that it gets quoted; a bare empty word would disappear
  // from the command line.
  bool plain = !text.empty();
  // Iterating as unsigned char makes each byte of a multi-byte UTF-8 character fail every range
  // test, so such text is always quoted.
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return text;
  return base::ShellQuote(text);
}

// For example, Name "cargo" and Args {"login", "my token"} give cargo login followed by the second
// argument single-quoted, because it holds a blank.
std::string Command::String() const {
  std::string out = ShellWord(Name);
  for (const auto& a : Args) out += " " + ShellWord(a);
  return out;
}

}  // namespace tav::format
