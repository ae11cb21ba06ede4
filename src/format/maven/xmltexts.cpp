#include "format/maven/xmltexts.h"

#include "xmlread/xmlread.h"

namespace tav::maven {
namespace {

// Keeps the reader's own failure apart from the document's.
class Recording : public base::Reader {
 public:
  explicit Recording(base::Reader& r) : r_(r) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = r_.Read(buf, n);
    if (!got.ok() && !base::Is(got.error(), base::ErrEOF)) failure = got.error();
    return got;
  }
  base::Error failure;

 private:
  base::Reader& r_;
};

}  // namespace

base::Result<std::vector<XMLText>> ReadTexts(base::Reader& r, int64_t cap, const std::set<std::string>& paths) {
  std::vector<XMLText> out;
  Recording rec(r);
  // One element's text is bounded by the document's cap alone: a long
  // description or licence text is no fault.
  xmlread::Limits limits{.MaxBytes = cap, .MaxText = cap};
  base::Error err = xmlread::Read(rec, "it", limits, [&](const xmlread::Event& ev) -> base::Error {
    if (ev.Kind != xmlread::Event::kEnd) return {};
    if (ev.Path.size() == 1) return xmlread::ErrStop;  // the document element is read
    std::string path;
    for (std::size_t i = 1; i < ev.Path.size(); ++i) path += (i > 1 ? "/" : "") + ev.Path[i].Local;
    if (paths.count(path)) out.push_back({std::move(path), ev.Text});
    return {};
  });
  if (rec.failure) return rec.failure;
  if (err) return base::Error(std::make_shared<XMLError>(err));
  return out;
}

}  // namespace tav::maven
