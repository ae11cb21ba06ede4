// The two things every format does with a list of versions: choose the one
// to download when none is named, and name some of them in a message.
//
//   version::Newest<std::string> newest(version::HelmNewer);
//   for (const std::string& v : page) newest.Offer(v, version::HelmTier(v));
//   if (const std::string* best = newest.Best()) ...
//
//   version::MessageList listed(version::Keep::kLast);
//   for (const Entry& e : entries) listed.Add(e.Version);
//   base::Errorf("... (versions: %s)", listed.String());
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tav::version {

// What kind of version a candidate is. A lower tier always wins over a higher
// one, whatever the numbers say: a release beats a newer pre-release.
enum class Tier {
  kRelease,
  kPrerelease,
  kPseudo,  // a Go pseudo-version, below a tagged pre-release
};

// The newest release, else the newest pre-release (else the newest
// pseudo-version), fed one candidate at a time so that a caller can choose
// while pages stream in without keeping them. Within a tier a later candidate
// replaces the kept one only when it is strictly newer, so of equal versions
// the first offered wins.
template <class T>
class Newest {
 public:
  // newer(a, b): whether a is strictly newer than b.
  explicit Newest(std::function<bool(const T&, const T&)> newer) : newer_(std::move(newer)) {}

  void Offer(T candidate, Tier tier) {
    if (!best_ || tier < tier_ || (tier == tier_ && newer_(candidate, *best_))) {
      best_ = std::move(candidate);
      tier_ = tier;
    }
  }

  // The choice; null when nothing was offered.
  const T* Best() const { return best_ ? &*best_ : nullptr; }

 private:
  std::function<bool(const T&, const T&)> newer_;
  std::optional<T> best_;
  Tier tier_ = Tier::kRelease;
};

// Which ten of a longer list a message names: the first ten as listed, or the
// last ten (the newest, where the list is in ascending order).
enum class Keep { kFirst, kLast };

// How many entries a message names at most.
inline constexpr std::size_t kMessageListSize = 10;

// Texts for a message, at most ten of them, fed one at a time; it keeps only
// the ten it will name.
class MessageList {
 public:
  explicit MessageList(Keep keep) : keep_(keep) {}

  void Add(std::string text);
  // The kept texts joined with ", ", followed by ", ..." when any were left out.
  std::string String() const;

 private:
  Keep keep_;
  std::deque<std::string> kept_;
  bool cut_ = false;
};

// MessageList over a whole list.
std::string ListForMessage(const std::vector<std::string>& texts, Keep keep);

}  // namespace tav::version
