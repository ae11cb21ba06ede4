// tav push ruby: one .gem file as the body of POST <repo>/api/v1/gems, the
// route `gem push` uses.
#include "api/segments.h"
#include "base/path.h"
#include "base/strings.h"
#include "format/pushkit/pushkit.h"
#include "format/ruby/ruby.h"
#include "format/transfer.h"

namespace tav::ruby {
namespace {

// The five ASCII white-space bytes that end a name. A vertical tab is not among them.
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// A candidate sentence counts only when a non-empty name is followed by exactly " (" and then a
// non-empty text up to the first ")". For example, "Successfully registered gem: x-y (1.0-java)
// thanks" gives the name "x-y" and the version "1.0-java".
format::Artifact pushedArtifact(const std::string& answer, const std::string& path) {
  // The first "Successfully registered gem: NAME (VERSION)", NAME without
  // white space and VERSION without ")".
  static constexpr std::string_view kSentence = "Successfully registered gem: ";
  // Searching again from at + 1 lets a later sentence serve when an earlier one is malformed, as
  // in "broken\n…: ok (2)".
  for (std::size_t at = answer.find(kSentence); at != std::string::npos; at = answer.find(kSentence, at + 1)) {
    std::size_t i = at + kSentence.size(), name_end = i;
    while (name_end < answer.size() && !IsSpaceByte(answer[name_end])) ++name_end;
    // The bound check comes before indexing name_end + 1. The name must end at a plain space, not
    // a tab or line break.
    if (name_end == i || name_end + 1 >= answer.size() || answer[name_end] != ' ' || answer[name_end + 1] != '(') {
      continue;
    }
    std::size_t close = answer.find(')', name_end + 2);
    // An empty "()" is rejected, so that sentence is skipped.
    if (close == std::string::npos || close == name_end + 2) continue;
    return {answer.substr(i, name_end - i), answer.substr(name_end + 2, close - name_end - 2), path};
  }
  // The fallback uses the file's base name with a ".gem" suffix cut off. The check is
  // case-sensitive, so "rack-3.0.8.GEM" stays whole, and the version is empty.
  std::string name = base::BaseName(path);
  if (base::HasSuffix(name, ".gem")) name.resize(name.size() - 4);
  return {name, "", path};
}

// Sends the file as raw bytes to the api/v1/gems route through pushkit and names one artifact from
// the reply text. Errors from building the route or from sending are returned unchanged.
base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  auto route = api::JoinPath({"api", "v1", "gems"});
  if (!route.ok()) return route.error();
  auto reply = pushkit::Send(ctx, {.Target = req.Target,
                                   .Method = "POST",
                                   .Path = *route,
                                   .File = req.Path,
                                   .Headers = {{"Content-Type", "application/octet-stream"}}});
  if (!reply.ok()) return reply.error();
  format::PushResult result;
  result.Artifacts.push_back(pushedArtifact(reply->Text, req.Path));
  return result;
}

}  // namespace tav::ruby
