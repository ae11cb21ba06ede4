/*
 * Gives the Docker format's traits and checks image names: checkImage splits a name at each '/'
 * and passes every segment to validSegment, which scans runs of lower-case letters and digits
 * joined by separators.
 */
#include "format/docker/docker.h"

#include <string_view>

#include "errs/errs.h"
#include "format/registry.h"

namespace tav::docker {

format::Traits Format::Traits() const {
  format::Traits t;
  t.EnvRef = format::EnvRefStyle::kDollar;
  t.TokenInBasicPassword = true;
  t.UsernameInFile = false;
  t.NeedsBearerExchange = true;
  t.PushKind = format::PushKind::kOCI;
  t.SetupTargets = format::TargetsOf("docker");
  return t;
}

namespace {

// Upper case is refused, so "Team" fails.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One segment in full: [a-z0-9]+ ((\.|_|__|-+) [a-z0-9]+)*
bool validSegment(std::string_view s) {
  size_t i = 0;
  auto run = [&] {
    size_t start = i;
    while (i < s.size() && alnum(s[i])) ++i;
    return i > start;
  };
  if (!run()) return false;
  while (i < s.size()) {
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      ++i;
      // "__" is one separator, so in "a___b" the third '_' sits where a run is expected and the
      // segment fails.
      if (i < s.size() && s[i] == '_') ++i;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
    if (!run()) return false;
  }
  return true;
}

}  // namespace

base::Error checkImage(const std::string& name) {
  if (name.empty()) return errs::Usagef("the image name is empty");
  std::string_view rest = name;
  while (true) {
    size_t slash = rest.find('/');
    // With no '/' left, substr takes the whole rest; an empty segment from "//" or a leading or
    // trailing '/' fails here.
    if (!validSegment(rest.substr(0, slash))) {
      return errs::Usagef(
          "invalid image name %q: segments are lower case letters and digits separated by '.', '_' or '-' (for "
          "example team/app)",
          name);
    }
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace tav::docker
