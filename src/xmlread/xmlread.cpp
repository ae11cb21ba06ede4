/*
 * Streams an XML document through expat's namespace-aware parser and reports each element's start
 * and end to a visit. Reading owns the parser, and each static handler finds the Reading again
 * through expat's user data and runs inside Guard. Start pushes a name and a fresh text buffer,
 * Text fills the top buffer, and End hands that buffer to the visit before popping both. A visit
 * error, a limit or a throw records stop_ and halts expat, and Feed turns this into the read's
 * result.
 */
#include "xmlread/xmlread.h"

#include <expat.h>

#include <algorithm>
#include <memory>

#include "base/format.h"

namespace tav::xmlread {

const base::Error& ErrStop = base::Sentinel("xmlread: read stopped");

namespace {

// Namespaced names come from expat as "<uri>\x01<local>".
constexpr char kSeparator = '\x01';

Name Split(const XML_Char* raw) {
  std::string_view s(raw);
  auto sep = s.find(kSeparator);
  if (sep == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

// Nothing may unwind through expat: each handler runs its body inside
// Guard, and what the body throws (the caller's visit, or an allocation)
// stops the parse and becomes the read's error.
class Reading {
 public:
  Reading(const std::string& what, const Limits& limits, const Visit& visit)
      : what_(what), limits_(limits), visit_(visit) {
    parser_ = XML_ParserCreateNS("UTF-8", kSeparator);
    // A failed create leaves parser_ null, and Feed then reports out of memory instead of parsing.
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reading::OnStart, &Reading::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Reading::OnText);
    XML_SetEntityDeclHandler(parser_, &Reading::OnEntityDecl);
    XML_SetSkippedEntityHandler(parser_, &Reading::OnSkipped);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~Reading() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  base::Error Feed(std::string_view chunk, bool last) {
    if (parser_ == nullptr) return base::Errorf("reading %s: out of memory", what_);
    // The count covers every chunk so far and is checked before expat sees the chunk, so an
    // oversized chunk is refused unparsed.
    fed_ += static_cast<int64_t>(chunk.size());
    if (fed_ > limits_.MaxBytes) return base::Errorf("%s is larger than %d bytes", what_, limits_.MaxBytes);
    if (XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()), last ? 1 : 0) == XML_STATUS_OK) return {};
    // A halted parse makes XML_Parse fail, so a recorded stop is checked first and its reason
    // replaces expat's. ErrStop becomes no error.
    if (stop_) return base::Is(stop_, ErrStop) ? base::Error() : stop_;
    return base::Errorf("%s is not well-formed XML: %s at line %d", what_, XML_ErrorString(XML_GetErrorCode(parser_)),
                        static_cast<int64_t>(XML_GetCurrentLineNumber(parser_)));
  }
  bool Stopped() const { return static_cast<bool>(stop_); }

 private:
  void Stop(base::Error err) noexcept {
    if (!stop_) stop_ = std::move(err);
    XML_StopParser(parser_, XML_FALSE);
  }

  template <class F>
  static void Guard(void* ud, F&& body) noexcept {
    auto* r = static_cast<Reading*>(ud);
    try {
      body(r);
    } catch (...) {
      r->Stop(base::CaughtError());
    }
  }

  static void OnStart(void* ud, const XML_Char* name, const XML_Char** atts) noexcept {
    Guard(ud, [&](Reading* r) { r->Start(name, atts); });
  }
  static void OnEnd(void* ud, const XML_Char*) noexcept {
    Guard(ud, [](Reading* r) { r->End(); });
  }
  static void OnText(void* ud, const XML_Char* s, int len) noexcept {
    Guard(ud, [&](Reading* r) { r->Text(s, len); });
  }
  static void OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) noexcept {
    Guard(ud, [](Reading* r) { r->Stop(base::Errorf("%s declares entities, which are not accepted", r->what_)); });
  }
  static void OnSkipped(void* ud, const XML_Char*, int) noexcept {
    Guard(ud, [](Reading* r) { r->Stop(base::Errorf("%s declares entities, which are not accepted", r->what_)); });
  }

  void Start(const XML_Char* name, const XML_Char** atts) {
    // Events that still arrive after a stop are dropped. Because no Start pushes and no End pops
    // from then on, path_ and texts_ stay paired.
    if (stop_) return;
    // The check comes before the push: with MaxDepth 10 and ten elements open, the eleventh start
    // stops the read.
    if (static_cast<int>(path_.size()) >= limits_.MaxDepth) {
      Stop(base::Errorf("%s nests elements deeper than %d", what_, static_cast<int64_t>(limits_.MaxDepth)));
      return;
    }
    path_.push_back(Split(name));
    texts_.emplace_back();
    attrs_.clear();
    for (int i = 0; atts[i] != nullptr; i += 2) attrs_.push_back({Split(atts[i]), atts[i + 1]});
    // The Event holds references, so the empty text must outlive the call. A visit has to copy
    // anything it keeps.
    static const std::string kNone;
    if (base::Error err = visit_(Event{Event::kStart, path_, attrs_, kNone})) Stop(err);
  }

  void End() {
    if (stop_) return;
    static const std::vector<Attr> kNoAttrs;
    // The visit runs before the pops, so Path still ends with this element and its Text is still
    // alive.
    base::Error err = visit_(Event{Event::kEnd, path_, kNoAttrs, texts_.back()});
    path_.pop_back();
    texts_.pop_back();
    if (err) Stop(err);
  }

  void Text(const XML_Char* s, int len) {
    if (stop_ || texts_.empty()) return;
    std::string& text = texts_.back();
    // expat may hand text over in pieces, so the running sum is checked. Each element has its own
    // buffer, so a child's text never counts toward its parent's, while the parent's text on both
    // sides of a child joins into one string.
    if (static_cast<int64_t>(text.size()) + len > limits_.MaxText) {
      Stop(base::Errorf("an element of %s holds more than %d bytes of text", what_, limits_.MaxText));
      return;
    }
    text.append(s, static_cast<std::size_t>(len));
  }

  std::string what_;
  const Limits& limits_;
  const Visit& visit_;
  XML_Parser parser_ = nullptr;
  std::vector<Name> path_;
  std::vector<std::string> texts_;
  std::vector<Attr> attrs_;
  base::Error stop_;
  int64_t fed_ = 0;
};

}  // namespace

base::Error Read(base::Reader& r, const std::string& what, const Limits& limits, const Visit& visit) {
  Reading reading(what, limits, visit);
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) {
      // End of input feeds an empty last chunk, so expat can report an unfinished document.
      if (base::Is(n.error(), base::ErrEOF)) return reading.Feed({}, true);
      return base::Errorf("reading %s: %w", what, n.error());
    }
    if (base::Error err = reading.Feed(std::string_view(buf, *n), false)) return err;
    // Stopping without an error means the visit returned ErrStop, and the rest of the input is
    // left unread.
    if (reading.Stopped()) return {};
  }
}

base::Error ReadString(std::string_view doc, const std::string& what, const Limits& limits, const Visit& visit) {
  Reading reading(what, limits, visit);
  constexpr std::size_t kChunk = 1 << 20;
  std::size_t off = 0;
  // The do-while gives an empty document one last Feed, where expat reports that no element was
  // found. A 2.5 MiB document goes in chunks of 1, 1 and 0.5 MiB, and only the last is flagged.
  do {
    std::size_t n = std::min(kChunk, doc.size() - off);
    bool last = off + n == doc.size();
    if (base::Error err = reading.Feed(doc.substr(off, n), last)) return err;
    if (reading.Stopped()) return {};
    off += n;
  } while (off < doc.size());
  return {};
}

bool PathIs(const std::vector<Name>& path, std::initializer_list<std::string_view> locals) {
  if (path.size() != locals.size()) return false;
  std::size_t i = 0;
  for (std::string_view local : locals) {
    if (path[i++].Local != local) return false;
  }
  return true;
}

}  // namespace tav::xmlread
