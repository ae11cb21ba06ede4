/*
 * Validates the text arguments a tool receives before any request is made. argRules maps each
 * argument name to a kind and a byte limit. stringArgsOf runs once at registration: it picks a
 * tool's string arguments and pairs each with its rule. checkArgs then runs checkArg on those
 * present in a call's input. checkArg applies shared checks (length, UTF-8, control characters)
 * and then narrower ones by kind, and stops at the first refusal, which it returns as a usage
 * error.
 */
#include <stdexcept>

#include "base/ascii.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver {

namespace {

// Accepts only the 8-4-4-4-12 form: 36 bytes, dashes at positions 8, 13, 18 and 23, and hex digits
// of either case everywhere else, so braces or a missing dash fail.
bool isUUID(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (v[i] != '-') return false;
    } else if (!base::IsHexDigit(v[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::map<std::string, argRule, std::less<>>& argRules() {
  using K = argKind;
  // Built on first call and never destroyed, so the reference stays valid even during static
  // destruction; std::less<> lets find take a string_view without building a string.
  static const auto& rules = *new std::map<std::string, argRule, std::less<>>{
      {"owner", {K::argName, 256}},          {"repo", {K::argName, 256}},
      {"platform", {K::argName, 64}},        {"coordinates", {K::argCoordinate, 512}},
      {"path", {K::argPath, 1024}},          {"search", {K::argText, 200}},
      {"format", {K::argKeyword, 16}},       {"artifact", {K::argCoordinate, 512}},
      {"version", {K::argName, 128}},        {"scope", {K::argName, 214}},
      {"scan_id", {K::argUUID, 36}},         {"sort", {K::argKeyword, 32}},
      {"name", {K::argName, 256}},           {"description", {K::argText, 1024}},
      {"username", {K::argName, 256}},       {"token_id", {K::argUUID, 36}},
      {"confirm", {K::argCoordinate, 2048}}, {"new_name", {K::argName, 256}},
      {"group", {K::argCoordinate, 512}},    {"visibility", {K::argKeyword, 16}},
      {"permission", {K::argKeyword, 16}},   {"url", {K::argURL, 2048}},
      {"webhook_id", {K::argUUID, 36}},      {"proxy_id", {K::argUUID, 36}},
      {"action", {K::argKeyword, 16}},       {"cadence", {K::argKeyword, 16}},
      {"name_regex", {K::argText, 256}},     {"keep_regex", {K::argText, 256}},
      {"what", {K::argKeyword, 32}},         {"key_server_id", {K::argUUID, 36}},
      {"key_store_id", {K::argUUID, 36}},    {"public_key_id", {K::argUUID, 36}},
      {"public_key", {K::argBlock, 65536}},
  };
  return rules;
}

bool hasPercentEscape(std::string_view value) {
  // Stops two bytes before the end, so a trailing "%" or "%2" is not an escape: "100%" passes,
  // while "%2e" (size 3) is checked at i = 0 and refused.
  for (std::size_t i = 0; i + 2 < value.size(); ++i) {
    if (value[i] == '%' && base::IsHexDigit(value[i + 1]) && base::IsHexDigit(value[i + 2])) return true;
  }
  return false;
}

base::Error checkURL(std::string_view value, const std::function<base::Error(std::string_view)>& refuse) {
  auto u = base::url::Parse(value);
  if (!u.ok()) return refuse("it is not an absolute http or https URL");
  std::string scheme = base::ToLower(u->scheme);
  if ((scheme != "http" && scheme != "https") || u->host.empty()) {
    return refuse("it is not an absolute http or https URL");
  }
  if (u->user) return refuse("it holds a user name or password; credentials are not taken in a URL");
  return {};
}

base::Error checkArg(std::string_view name, std::string_view value, const argRule& rule) {
  auto refuse = [&](std::string_view reason) { return errs::Usagef("invalid argument %s: %s", name, reason); };
  // An empty value passes; whether an argument must be given is left to the schema's required
  // list.
  if (value.empty()) return {};
  // max counts bytes, not characters: 1023 'd' plus the two-byte é is 1025 bytes and exceeds a
  // limit of 1024.
  if (value.size() > rule.max) return refuse(base::Sprintf("it is longer than %d characters", rule.max));
  if (!base::utf8::Valid(value)) return refuse("it is not valid UTF-8");
  for (std::size_t i = 0; i < value.size();) {
    auto d = base::utf8::DecodeRune(value.substr(i));
    char32_t r = d.rune;
    // Only a block, such as a public key, may carry tab, line feed and carriage return; every
    // other kind refuses them, as it refuses DEL and C1 characters such as U+0085.
    if (base::IsControl(r) && !(rule.kind == argKind::argBlock && (r == '\t' || r == '\n' || r == '\r'))) {
      return refuse("it holds a control character");
    }
    i += d.size;
  }
  switch (rule.kind) {
    // Blocks and URLs skip the percent check below, so a URL may hold "%20" in its query.
    case argKind::argBlock: return {};
    case argKind::argURL: return checkURL(value, refuse);
    default: break;
  }
  if (hasPercentEscape(value))
    return refuse("it holds a percent escape such as %2e; give the plain text, tav escapes it");
  if (rule.kind == argKind::argText || rule.kind == argKind::argKeyword) return {};
  if (rule.kind == argKind::argUUID) {
    if (!isUUID(value)) return refuse("it is not a UUID");
    return {};
  }
  // From here the checks narrow step by step: coordinates stop after the leading-slash check,
  // names after the drive-letter check, and only paths reach the segment check.
  if (value.find('\\') != std::string_view::npos) return refuse("it holds a backslash");
  if (value.front() == '/') return refuse("it starts with /");
  if (rule.kind == argKind::argCoordinate) return {};
  // A letter followed by a colon is refused, so "C:stuff" fails as a name, while a coordinate such
  // as "c:thing" has already passed above.
  if (value.size() >= 2 && value[1] == ':' && base::IsLetter(value[0])) return refuse("it starts with a drive letter");
  if (rule.kind == argKind::argName) return {};
  std::size_t start = 0;
  // Splits on every slash; empty pieces, as in "com//acme/", pass, while "./x", "x/.." and
  // "com/../etc" each yield a . or .. piece.
  while (true) {
    std::size_t slash = value.find('/', start);
    std::string_view piece =
        value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "." || piece == "..") return refuse("it holds a . or .. segment");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::vector<stringArg> stringArgsOf(const std::string& tool, const std::vector<ArgSpec>& args) {
  std::vector<stringArg> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Non-string and embedded arguments get no rule and are never checked.
    if (args[i].type != "string" || args[i].embedded) continue;
    auto it = argRules().find(args[i].name);
    if (it == argRules().end()) {
      // Fails at registration, so a tool whose text argument has no rule cannot be added at all.
      throw std::logic_error(
          base::Sprintf("mcpserver: the argument %s of tool %s has no rule in argRules", args[i].name, tool));
    }
    // index is the argument's position in args, counting the non-string ones skipped above.
    out.push_back({i, args[i].name, it->second});
  }
  return out;
}

base::Error checkArgs(const std::vector<stringArg>& args, const json& input) {
  for (const stringArg& a : args) {
    auto it = input.find(a.name);
    // Absent or non-string values are left to the schema.
    if (it == input.end() || !it->is_string()) continue;
    // Refusals follow the order of args, so the earliest refused argument there decides the
    // message.
    if (base::Error err = checkArg(a.name, it->text(), a.rule)) return err;
  }
  return {};
}

}  // namespace tav::mcpserver
