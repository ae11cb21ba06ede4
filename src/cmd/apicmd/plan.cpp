/*
 * Builds the request that `tav api` will send from command-line text, before anything goes over
 * the network. buildPlan is the entry point and runs the steps below in order: it reads -f/-F
 * fields (typed values may pull standard input or files through the inputs callbacks), checks user
 * headers against a refused list, and picks the method. It then parses the endpoint, filling
 * {owner} and {repo} from the profile and --repo. Fields become query parameters for GET and HEAD,
 * or a JSON object body otherwise, while --input supplies a verbatim body instead. The URL is
 * built once through requestURL, so a plan that would leave the profile's API host fails here.
 */
#include "cmd/apicmd/plan.h"

#include <charconv>

#include "api/segments.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "httpx/client.h"
#include "httpx/errors.h"
#include "platform/openfile.h"

namespace tav::apicmd {

namespace {

// The placeholder tokens include their braces and are compared exactly and case-sensitively, so
// "{Owner}" is reported as an unknown placeholder rather than filled in.
constexpr std::string_view kOwner = "{owner}";
constexpr std::string_view kRepo = "{repo}";

// The header names that could carry or redirect a credential, or that the
// transport sets itself.
bool refusedHeader(std::string_view name) {
  static const char* kRefused[] = {"authorization",
                                   "proxy-authorization",
                                   "host",
                                   "content-length",
                                   "transfer-encoding",
                                   "connection",
                                   "proxy-connection",
                                   "cookie",
                                   "expect",
                                   "upgrade",
                                   "te",
                                   "trailer"};
  // The table holds lowercase names and the given name is lowercased before each exact comparison,
  // so "Authorization" and "COOKIE" are caught, while a longer name such as "x-authorization" is
  // not.
  std::string lower = base::ToLower(name);
  for (const char* r : kRefused) {
    if (lower == r) return true;
  }
  return false;
}

// Accepts an optional leading minus, then one or more digits with no leading zero: "0", "-0" and
// "12" pass; "012", "+1", "-" and "1.5" fail. Whether the number fits in 64 bits is left to
// fitsInt64.
bool isInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  // A multi-digit run starting with 0 is refused, which rejects "012" and "-012" but still lets
  // the single digit in "-0" through.
  if (digits.size() > 1 && digits.front() == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool fitsInt64(std::string_view s) {
  int64_t v = 0;
  // from_chars has to consume the whole text without a range error. "9223372036854775808" is one
  // past the int64 maximum and yields result_out_of_range, so typedValue keeps it as a string.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// ^[A-Za-z][A-Za-z0-9+.-]*:
bool hasSchemePrefix(std::string_view s) {
  // Scans only up to the first colon. Any character outside letters, digits, '+', '.' and '-'
  // before it (a '/', for one) means there is no scheme, so "api/a:b" is a path while "a+b.c-d:x"
  // counts as a scheme. Text with no colon at all returns false.
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (s.empty() || !alpha(s.front())) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-') return false;
  }
  return false;
}

// Shared by the two places that meet {owner} on a profile whose owner is unknown: a whole path
// segment in parseEndpoint, and any placeholder inside expandText.
base::Error unknownOwner() {
  return errs::Usagef(
      "the owner of this Tavrin Cloud profile is not known, so %s cannot be filled in; pass --owner <name> (or "
      "--owner= for a custom domain), or run `tav profile doctor`",
      kOwner);
}

// The value of one placeholder.
base::Result<std::string> placeholderValue(std::string_view ph, const owner& own, const std::string& repo) {
  // An empty repo means --repo was not given, so {repo} can never expand to nothing and the
  // empty-value rule in expandText only ever applies to {owner}.
  if (ph == kRepo) {
    if (repo.empty()) return errs::Usagef("the endpoint uses %s, but no repository is given; pass --repo <name>", ph);
    return repo;
  }
  if (ph == kOwner) {
    // own.known is false only when buildPlan sees a cloud profile without an owner. A known owner
    // may still be empty; the caller decides whether empty is allowed.
    if (!own.known) return unknownOwner();
    return own.name;
  }
  // Any other closed brace run without '/' or nested braces, such as "{x}", is an error rather
  // than literal text.
  return errs::Usagef("unknown placeholder %s in the endpoint; the placeholders are %s and %s", ph, kOwner, kRepo);
}

// Fills in every placeholder (a run matching \{[^{}/]*\}) of text. A
// placeholder that resolves to nothing may only be the whole text.
base::Result<std::string> expandText(std::string_view text, const owner& own, const std::string& repo) {
  // Scans left to right. A '{' opens a placeholder only if a '}' comes before any '{', '/' or the
  // end; otherwise that '{' is copied as a literal and scanning goes on at the next character. For
  // example, "{{repo}}" with repo "r" copies the first '{', expands "{repo}" to "r" and copies the
  // last '}', giving "{r}".
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '{' && text[j] != '}' && text[j] != '/') ++j;
    // An unterminated run, or one broken by '{' or '/', is literal text, so "a{b/c}" passes
    // through unchanged.
    if (j >= text.size() || text[j] != '}') {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view ph = text.substr(i, j + 1 - i);
    auto value = placeholderValue(ph, own, repo);
    if (!value.ok()) return value.error();
    // An empty value is accepted only when the placeholder is the entire text. A query value of
    // exactly "{owner}" on an owner-less profile becomes an empty value, but "a{owner}" is
    // refused.
    if (value->empty() && ph.size() != text.size()) {
      return errs::Usagef("%s resolves to nothing on this profile, so it can only stand alone as a path segment", ph);
    }
    out += *value;
    i = j + 1;
  }
  return out;
}

// A field value as a query value: texts as they are, true and false as
// words, integers as written, null as nothing.
std::string queryValue(const json::Node& v) {
  // Nulls become an empty value, not a missing key. The default branch relies on Text() giving the
  // digits as written for numbers and the text itself for strings.
  switch (v.kind()) {
    case json::Node::Kind::kNull: return "";
    case json::Node::Kind::kBool: return v.BoolValue() ? "true" : "false";
    default: return v.Text();
  }
}

}  // namespace

// A TooLargeError from the capped ReadAll becomes a usage error naming the source, with kMaxRead
// >> 20 giving the cap in whole MiB. Other read failures are wrapped with %w, so callers can still
// match the underlying error.
base::Result<std::string> readCapped(base::Reader& r, const std::string& name) {
  auto data = base::ReadAll(r, kMaxRead);
  if (!data.ok()) {
    if (base::IsKind<base::TooLargeError>(data.error())) {
      return errs::Usagef("%s is larger than %d MiB", name, kMaxRead >> 20);
    }
    return base::Errorf("reading %s: %w", name, data.error());
  }
  return data;
}

base::Result<std::string> readFile(const std::string& path) {
  // The path is shown only after its control characters are stripped, so error messages about odd
  // file names stay printable. The unstripped path is still the one opened.
  std::string shown = base::StripControl(path);
  auto file = platform::OpenRead(path);
  if (!file.ok()) return errs::Usagef("cannot read %s: %v", shown, platform::ReasonOf(file.error()));
  auto out = base::ReadAll(*file, kMaxRead);
  if (!out.ok()) {
    if (base::IsKind<base::TooLargeError>(out.error())) {
      return errs::Usagef("%s is larger than %d MiB", shown, kMaxRead >> 20);
    }
    // Unlike readCapped, a read failure here is formatted with the platform reason text instead of
    // being wrapped.
    return base::Errorf("reading %s: %s", shown, platform::ReasonOf(out.error()));
  }
  return out;
}

// The checks run in a fixed order: the exact lowercase words, then a 64-bit integer, then "@-" and
// "@file", then plain text. "True", "1e3" and "+1" therefore stay strings, and "-0" stays the
// number "-0".
base::Result<json::Node> typedValue(const std::string& value, const inputs& in) {
  if (value == "true") return json::Node::Bool(true);
  if (value == "false") return json::Node::Bool(false);
  if (value == "null") return json::Node::Null();
  if (isInteger(value) && fitsInt64(value)) return json::Node::Number(value);
  if (value == "@-") {
    auto data = in.Stdin();
    if (!data.ok()) return data.error();
    return json::Node::String(std::move(*data));
  }
  // The size check keeps a lone "@" as plain text, while "a@b" never reaches here as a file
  // because only a leading '@' counts.
  if (value.size() > 1 && value.front() == '@') {
    auto data = in.File(value.substr(1));
    if (!data.ok()) return data.error();
    return json::Node::String(std::move(*data));
  }
  return json::Node::String(value);
}

// Both flag kinds go into one map, so a key given once with -f and once with -F is a duplicate.
// Raw fields run first and never read files. The map is ordered by key, so the JSON body and the
// GET query come out in key order, not command-line order. The first bad field stops parsing.
base::Result<std::map<std::string, json::Node>> parseFields(const std::vector<std::string>& raw_fields,
                                                            const std::vector<std::string>& fields, const inputs& in) {
  std::map<std::string, json::Node> out;
  auto add = [&](const std::string& field, bool typed) -> base::Error {
    // The field is split at the first '=', so the value may itself contain '=': "a=b=c" gives key
    // "a" and value "b=c".
    std::size_t eq = field.find('=');
    if (eq == std::string::npos) return errs::Usagef("field %q must look like key=value", base::StripControl(field));
    std::string key = field.substr(0, eq);
    std::string shown = base::StripControl(key);
    if (key.empty() || key.find_first_of("[]") != std::string::npos) {
      return errs::Usagef("field key %q is not supported: keys are flat and not empty; use --input for nested JSON",
                          shown);
    }
    // The duplicate check runs before typedValue, so a repeated key whose value is @file or @- is
    // refused without reading anything.
    if (out.count(key) > 0) return errs::Usagef("field %q is given twice", shown);
    std::string value = field.substr(eq + 1);
    if (!typed) {
      out.emplace(key, json::Node::String(std::move(value)));
      return {};
    }
    auto v = typedValue(value, in);
    if (!v.ok()) return base::Errorf("field %q: %w", shown, v.error());
    out.emplace(key, std::move(*v));
    return {};
  };
  for (const auto& f : raw_fields) {
    if (base::Error err = add(f, false)) return err;
  }
  for (const auto& f : fields) {
    if (base::Error err = add(f, true)) return err;
  }
  return out;
}

// Each header is split at its first colon, so values may contain colons ("X-At: 10:00"). Name and
// value are trimmed of surrounding spaces. The checks run in order: shape, allowed name
// characters, allowed value characters, refused names. Repeated names are appended with Add, not
// replaced.
base::Result<httpx::Header> parseHeaders(const std::vector<std::string>& headers) {
  httpx::Header out;
  for (const auto& h : headers) {
    std::size_t colon = h.find(':');
    std::string name = colon == std::string::npos ? "" : std::string(base::TrimSpace(h.substr(0, colon)));
    if (colon == std::string::npos || name.empty()) {
      return errs::Usagef("header %q must look like \"Name: value\"", h);
    }
    std::string value(base::TrimSpace(h.substr(colon + 1)));
    if (!httpx::ValidHeaderName(name)) return errs::Usagef("header name %q has a character that is not allowed", name);
    if (!httpx::ValidHeaderValue(value)) return errs::Usagef("the value of header %s has a control character", name);
    if (refusedHeader(name)) {
      return errs::Usagef(
          "the %s header cannot be set: tav signs the request itself and sends the credential only to the profile's "
          "API host",
          httpx::CanonicalHeaderKey(name));
    }
    out.Add(name, std::move(value));
  }
  return out;
}

base::Result<std::string> chooseMethod(const options& o, bool has_fields) {
  // Without -X, any field or --input means POST, and otherwise GET. With -X the text is uppercased
  // before it is checked, so "patch" is accepted and returned as "PATCH".
  if (!o.methodGiven) return std::string(has_fields || !o.input.empty() ? "POST" : "GET");
  std::string method = base::ToUpper(o.method);
  for (const char* m : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"}) {
    if (method == m) return method;
  }
  return errs::Usagef("unsupported method %q; use GET, POST, PUT, PATCH, DELETE or HEAD", base::StripControl(o.method));
}

base::Result<endpoint> parseEndpoint(const std::string& text, const owner& own, const std::string& repo) {
  if (text.empty()) return errs::Usagef("the endpoint is empty; pass a path such as /api/repos");
  for (unsigned char c : text) {
    if (c < 32 || c == 127 || c == '\\' || c == '#') {
      return errs::Usagef("the endpoint %q has a character that is not allowed (control character, backslash or #)",
                          base::StripControl(text));
    }
  }
  std::size_t q = text.find('?');
  std::string_view path = std::string_view(text).substr(0, q);
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(text).substr(q + 1);
  if (base::HasPrefix(path, "//") || (!base::HasPrefix(path, "/") && hasSchemePrefix(path))) {
    return errs::Usagef(
        "the endpoint must be a path on the profile's API host, such as /api/repos; absolute and scheme relative URLs "
        "are not accepted (choose the server with --hostname or --api-url)");
  }
  std::string_view rest = base::TrimSuffix(base::TrimPrefix(path, "/"), "/");
  endpoint ep;
  if (!rest.empty()) {
    for (const std::string& seg : base::Split(rest, "/")) {
      // A segment that is exactly "{owner}" is handled before decoding. On a known but empty owner
      // the segment is dropped, so "/api/repos/{owner}/{repo}" becomes api, repos, libs.
      if (seg == kOwner) {
        if (!own.known) return unknownOwner();
        if (!own.name.empty()) ep.segments.push_back(own.name);
        continue;
      }
      // Decoding happens before expansion, so "a%2Fb" stays one segment "a/b" rather than two.
      // Placeholders are then filled in on the decoded text.
      auto decoded = base::url::PathUnescape(seg);
      if (!decoded.ok()) return errs::Usagef("the endpoint segment %q is not valid percent encoding", seg);
      auto expanded = expandText(*decoded, own, repo);
      if (!expanded.ok()) return expanded.error();
      ep.segments.push_back(std::move(*expanded));
    }
  }
  // The check comes after expansion, so "/{owner}" on an empty owner leaves no segments and is
  // refused here.
  if (ep.segments.empty()) return errs::Usagef("the endpoint %q has no path; pass a path such as /api/repos", text);
  // Query values are decoded by ParseQuery and then expanded, so "%7Bowner%7D" is treated like
  // "{owner}". Query names are never expanded.
  auto values = base::url::ParseQuery(query);
  if (!values.ok()) return errs::Usagef("the query of the endpoint is invalid: %v", values.error());
  for (const auto& [name, list] : values->map()) {
    for (const std::string& v : list) {
      auto expanded = expandText(v, own, repo);
      if (!expanded.ok()) return expanded.error();
      ep.query.Add(name, std::move(*expanded));
    }
  }
  return ep;
}

// The API URL must parse with a host and an http or https scheme, compared case-insensitively. The
// result is the lowercased scheme, the host with its port, the base URL's escaped path without
// trailing slashes, the joined segments and the encoded query. For example, base path "/base/"
// with segments api and "a b" yields ".../base/api/a%20b?page=0". JoinPath errors, such as for
// ".." or an empty segment, are returned as they are.
base::Result<std::string> requestURL(const std::string& api_url, const std::vector<std::string>& segments,
                                     const base::url::Values& query) {
  auto base_url = base::url::Parse(api_url);
  std::string scheme = base_url.ok() ? base::ToLower(base_url->scheme) : "";
  if (!base_url.ok() || base_url->host.empty() || (scheme != "http" && scheme != "https")) {
    return errs::Usagef("the panel API URL %q of the profile is not a valid http(s) URL", api_url);
  }
  auto joined = api::JoinPath(segments);
  if (!joined.ok()) return joined.error();
  std::string text =
      scheme + "://" + base_url->host + std::string(base::TrimTrailingSlashes(base_url->EscapedPath())) + *joined;
  std::string encoded = query.Encode();
  if (!encoded.empty()) text += "?" + encoded;
  auto got = base::url::Parse(text);
  // The built text is parsed again and must have the same origin as the API URL and no user info,
  // so no segment or query can move the request to another host.
  if (!got.ok() || !httpx::SameOrigin(*base_url, *got) || got->user) {
    return errs::Usagef("the request would not stay on the panel API host %s; refusing to send it", base_url->host);
  }
  return text;
}

// Callers can pass a different query, for example one carrying page numbers, while the segments
// and API URL stay those fixed by buildPlan.
base::Result<std::string> plan::url(const base::url::Values& q) const { return requestURL(apiURL, ep.segments, q); }

base::Result<plan> buildPlan(const std::string& endpoint_text, const options& o, const inputs& in,
                             const config::Resolved& profile) {
  // --input is a complete body, so it cannot be mixed with fields; this is checked before any
  // field value reads a file or standard input.
  if (!o.input.empty() && (!o.fields.empty() || !o.rawFields.empty())) {
    return errs::Usagef("--input cannot be combined with -f or -F: put the fields in the input file");
  }
  auto fields = parseFields(o.rawFields, o.fields, in);
  if (!fields.ok()) return fields.error();
  auto header = parseHeaders(o.headers);
  if (!header.ok()) return header.error();
  auto method = chooseMethod(o, !fields->empty());
  if (!method.ok()) return method.error();
  if (*method == "HEAD" && !o.input.empty()) return errs::Usagef("HEAD takes no body: remove --input");
  if (o.paginate && *method != "GET") return errs::Usagef("--paginate reads a list and needs GET, not %s", *method);

  owner own;
  // Only cloud profiles can have an unknown owner. Any other profile keeps the default owner
  // (known, empty name), so {owner} is dropped from the path and becomes empty elsewhere.
  if (profile.IsCloud()) {
    own.known = profile.Owner.has_value();
    own.name = profile.Owner.value_or("");
  }
  auto ep = parseEndpoint(endpoint_text, own, o.repo);
  if (!ep.ok()) return ep.error();

  plan p;
  p.method = *method;
  p.header = std::move(*header);
  p.ep = std::move(*ep);
  // The query starts as the endpoint's own query, while ep.query keeps the endpoint's query as
  // written.
  p.query = p.ep.query;
  p.apiURL = profile.APIURL;
  if (o.paginate) {
    // These names would clash with the query parameters --paginate adds, so they may appear
    // neither in the endpoint query nor as a field name.
    for (const char* name : {"page", "size", "sort"}) {
      if (p.ep.query.Has(name)) return errs::Usagef("--paginate sets %s itself: remove it from the endpoint", name);
      if (fields->count(name) > 0) return errs::Usagef("--paginate sets %s itself: remove the field", name);
    }
  }
  // The --input body is sent verbatim, read from standard input when it is "-". The first branch
  // never meets fields because of the check at the top.
  if (!o.input.empty()) {
    base::Result<std::string> body = o.input == "-" ? in.Stdin() : in.File(o.input);
    if (!body.ok()) return body.error();
    p.body = std::move(*body);
    p.hasBody = true;
  } else if (!fields->empty() && (p.method == "GET" || p.method == "HEAD")) {
    // For GET and HEAD the fields go into the query with Set, so a field replaces an endpoint
    // query value of the same name.
    for (const auto& [key, value] : *fields) p.query.Set(key, queryValue(value));
  } else if (!fields->empty()) {
    // For every other method the fields become one JSON object, in key order.
    std::vector<json::Node::Member> members;
    for (const auto& [key, value] : *fields) members.emplace_back(key, value);
    p.body = render::EncodeJSON(json::Node::Object(std::move(members)), false);
    p.hasBody = true;
  }
  // The URL is built only to refuse a bad plan now. The plan keeps apiURL and query, and the
  // sender rebuilds the URL through url().
  auto url = p.url(p.query);
  if (!url.ok()) return url.error();
  return p;
}

}  // namespace tav::apicmd
