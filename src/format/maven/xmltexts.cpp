#include "format/maven/xmltexts.h"

#include <expat.h>

#include <algorithm>

#include "base/format.h"

namespace tav::maven {

std::string XMLSyntaxError::Message() const { return base::Sprintf("XML syntax error on line %d: %s", Line, What); }

namespace {

constexpr char kNSSep = '\x01';

class Collector {
 public:
  Collector(XML_Parser p, const std::set<std::string>& paths) : p_(p), paths_(paths) {
    for (const auto& path : paths) {
      max_ = std::max<int64_t>(max_, 1 + static_cast<int64_t>(std::count(path.begin(), path.end(), '/')));
    }
  }

  // The document element's own name is not part of a path; only the names
  // of the levels that a wanted path can reach are kept.
  static void OnStart(void* ud, const XML_Char* name, const XML_Char**) {
    auto* c = static_cast<Collector*>(ud);
    std::string_view n(name);
    if (std::size_t sep = n.rfind(kNSSep); sep != std::string_view::npos) n.remove_prefix(sep + 1);
    ++c->depth_;
    if (c->depth_ < 2 || c->depth_ > c->max_ + 1) return;
    c->stack_.emplace_back(n);
    std::string path;
    for (const auto& s : c->stack_) path += (path.empty() ? "" : "/") + s;
    if (c->paths_.count(path)) {
      c->texts_.push_back({std::move(path), {}});
      c->open_ = static_cast<int64_t>(c->texts_.size()) - 1;
      c->open_depth_ = c->depth_;
    }
  }
  static void OnEnd(void* ud, const XML_Char*) {
    auto* c = static_cast<Collector*>(ud);
    if (c->depth_ == c->open_depth_) c->open_ = -1, c->open_depth_ = -1;
    if (c->depth_ >= 2 && c->depth_ <= c->max_ + 1) c->stack_.pop_back();
    if (--c->depth_ == 0) {
      c->done_ = true;
      XML_StopParser(c->p_, XML_FALSE);
    }
  }
  static void OnText(void* ud, const XML_Char* s, int len) {
    auto* c = static_cast<Collector*>(ud);
    if (c->open_ >= 0 && c->depth_ == c->open_depth_) c->texts_[c->open_].Text.append(s, static_cast<std::size_t>(len));
  }
  static void OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    static_cast<Collector*>(ud)->Refuse("a DTD entity declaration is not accepted");
  }
  static void OnSkipped(void* ud, const XML_Char*, int) {
    static_cast<Collector*>(ud)->Refuse("an entity that is not predefined is not accepted");
  }

  void Refuse(const char* why) {
    refused_ = why;
    XML_StopParser(p_, XML_FALSE);
  }

  XML_Parser p_;
  const std::set<std::string>& paths_;
  int64_t depth_ = 0;
  int64_t max_ = 0;  // the most levels of a wanted path
  std::vector<std::string> stack_;
  std::vector<XMLText> texts_;
  int64_t open_ = -1, open_depth_ = -1;
  bool done_ = false;
  const char* refused_ = nullptr;
};

}  // namespace

base::Result<std::vector<XMLText>> ReadTexts(base::Reader& r, int64_t cap, const std::set<std::string>& paths) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", kNSSep);
  if (p == nullptr) return base::Errorf("out of memory");
  Collector c(p, paths);
  XML_SetUserData(p, &c);
  XML_SetElementHandler(p, &Collector::OnStart, &Collector::OnEnd);
  XML_SetCharacterDataHandler(p, &Collector::OnText);
  XML_SetEntityDeclHandler(p, &Collector::OnEntityDecl);
  XML_SetSkippedEntityHandler(p, &Collector::OnSkipped);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  std::vector<char> buf(65536);
  int64_t total = 0;
  base::Error err;
  for (;;) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), cap - total));
    std::size_t n = 0;
    bool last = want == 0;
    if (!last) {
      auto got = r.Read(buf.data(), want);
      if (!got.ok()) {
        if (!base::Is(got.error(), base::ErrEOF)) {
          err = got.error();
          break;
        }
        last = true;
      } else {
        n = *got;
        total += static_cast<int64_t>(n);
      }
    }
    if (XML_Parse(p, buf.data(), static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) {
      if (c.done_ && !c.refused_) break;
      int64_t line = static_cast<int64_t>(XML_GetCurrentLineNumber(p));
      std::string what = c.refused_ ? c.refused_ : XML_ErrorString(XML_GetErrorCode(p));
      if (!c.refused_ && XML_GetErrorCode(p) == XML_ERROR_NO_ELEMENTS) what = "unexpected EOF";
      err = base::Error(std::make_shared<XMLSyntaxError>(line, what));
      break;
    }
    if (c.done_) break;
    if (last) {
      err = base::Error(
          std::make_shared<XMLSyntaxError>(static_cast<int64_t>(XML_GetCurrentLineNumber(p)), "unexpected EOF"));
      break;
    }
  }
  XML_ParserFree(p);
  if (err) return err;
  return std::move(c.texts_);
}

}  // namespace tav::maven
