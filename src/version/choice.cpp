/*
 * Keeps at most kMessageListSize texts for a message and joins them, adding a trailing ellipsis
 * once any text was dropped.
 */
#include "version/choice.h"

namespace tav::version {

void MessageList::Add(std::string text) {
  if (kept_.size() == kMessageListSize) {
    cut_ = true;
    // With kFirst, texts past the tenth are ignored; with kLast, the oldest kept text is evicted
    // to make room.
    if (keep_ == Keep::kFirst) return;
    kept_.pop_front();
  }
  kept_.push_back(std::move(text));
}

std::string MessageList::String() const {
  std::string out;
  for (std::size_t i = 0; i < kept_.size(); ++i) out += (i ? ", " : "") + kept_[i];
  if (cut_) out += ", ...";
  return out;
}

std::string ListForMessage(const std::vector<std::string>& texts, Keep keep) {
  MessageList list(keep);
  for (const std::string& text : texts) list.Add(text);
  return list.String();
}

}  // namespace tav::version
