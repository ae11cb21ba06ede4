/*
 * Asks a server for its build with GET on /api/info under the API URL and sorts the answer into an
 * Info, which Judge can then compare with the minimum. Fetch turns only a bad URL or a failed
 * request or read into an error: a 404, or a JSON body with msgId and errorCode but no release,
 * means the endpoint is missing, and any other odd answer is kUnknown with a Reason. DecodeInfo
 * matches names without regard to case through ReadTexts.
 */
#include "serverversion/serverversion.h"

#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "hostinfo/probe.h"
#include "json/read.h"

namespace tav::serverversion {

namespace {

// Reads the text members of an object by name: each member whose name
// matches without regard to case, in text order, sets its text (the last one
// wins); null leaves it; another type fails.
bool ReadTexts(const json::Value& obj, std::initializer_list<std::pair<std::string_view, std::string*>> texts) {
  for (const json::Member& m : obj.Members()) {
    for (const auto& [name, out] : texts) {
      if (!base::EqualFold(m.Name, name) || m.Value.IsNull()) continue;
      auto text = m.Value.String();
      if (!text) return false;
      *out = std::move(*text);
    }
  }
  return true;
}

struct InfoDoc {
  std::string release, commit, msg_id, error_code;
};

std::optional<InfoDoc> DecodeInfo(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return std::nullopt;
  InfoDoc d;
  for (const json::Member& m : doc->Members()) {
    if (!base::EqualFold(m.Name, "build") || m.Value.IsNull()) continue;
    // A build member that is not an object, or a text field of another type, makes the whole
    // answer unreadable rather than partly read.
    if (m.Value.kind() != json::Kind::kObject) return std::nullopt;
    if (!ReadTexts(m.Value, {{"release", &d.release}, {"commit", &d.commit}})) return std::nullopt;
  }
  if (!ReadTexts(*doc, {{"msgId", &d.msg_id}, {"errorCode", &d.error_code}})) return std::nullopt;
  return d;
}

// A release component: 1 to 9 ASCII digits, so it always fits.
std::optional<int> Component(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

base::Result<Info> Fetch(const base::Context& ctx, Doer& doer, std::string_view api_url) {
  auto u = base::url::Parse(api_url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->user) {
    return base::Error::New("version check: the API URL must be an absolute http or https URL without credentials");
  }
  std::string_view api_base = base::TrimTrailingSlashes(api_url);

  hostinfo::Request req{"GET", std::string(api_base) + "/api/info", {{"Accept", "application/json"}}, ""};
  auto resp = doer.Do(ctx, req);
  if (!resp.ok()) return base::Errorf("version check: asking the server for its version: %w", resp.error());
  // The body is read up to the probe's limit and released before the status is looked at, so a
  // read failure is an error even for a 404.
  auto body = base::ReadPrefix(*resp->Body, hostinfo::kProbeReadLimit);
  resp->Body.reset();
  if (!body.ok()) return base::Errorf("version check: reading the answer: %w", body.error());

  Info info;
  if (resp->Status == 404) {
    info.Status = Outcome::kNoEndpoint;
    return info;
  }
  if (resp->Status != 200) {
    info.Reason = base::Sprintf("%s answered HTTP %d", "/api/info", resp->Status);
    return info;
  }
  auto doc = DecodeInfo(*body);
  if (!doc) {
    info.Reason = "/api/info did not answer JSON";
    return info;
  }
  std::string release(base::TrimSpace(doc->release));
  if (!release.empty()) {
    info.Status = Outcome::kFound;
    info.Release = release;
    info.Commit = std::string(base::TrimSpace(doc->commit));
    return info;
  }
  if (!doc->msg_id.empty() && !doc->error_code.empty()) {
    info.Status = Outcome::kNoEndpoint;
    return info;
  }
  info.Reason = "/api/info answered without a build release";
  return info;
}

Verdict Judge(std::string_view release) {
  std::string_view s = base::TrimSpace(release);
  // A leading v is dropped and exactly three dot-separated parts are needed: "v26.11.0" compares
  // as 26.11.0, while "26.11" or "26.11.0-rc1" is not a release.
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::vector<std::string> parts = base::Split(s, ".");
  if (parts.size() != 3) return Verdict::kNotRelease;
  static constexpr int kMin[3] = {26, 11, 0};
  int have[3];
  for (int i = 0; i < 3; ++i) {
    auto c = Component(parts[i]);
    if (!c) return Verdict::kNotRelease;
    have[i] = *c;
  }
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides: 26.10.9 is older at the second part, 27.0.0 is new enough
    // at the first; all parts equal means exactly the minimum, which passes.
    if (have[i] != kMin[i]) return have[i] < kMin[i] ? Verdict::kOlder : Verdict::kNewEnough;
  }
  return Verdict::kNewEnough;
}

}  // namespace tav::serverversion
