// The page target of the JSON fuzzing (see fuzz_check.h): the listing's
// one-pass decode of a page of repository rows (paging::DecodeInto, the
// reading "repo list" does) against the tree reading (json::Parse and each
// row's Fields read from the tree, as paging::Decode reads rows that do not
// scan themselves): the same verdict, the same error text and, when both
// read, the same page facts and the same rows field by field; also when the
// rows are read into the storage of a page read before from another answer
// (each reused row must be reset first). It links the records above the
// JSON package, as a test does, hence the name of this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/paging/paging.h"
#include "api/records.h"
#include "base/error.h"
#include "json/fuzz/fuzz_check.h"

namespace tav::json::fuzz {

inline std::string ShowRepo(const api::Repo& r) {
  return "{owner \"" + r.Owner + "\" name \"" + r.Name + "\" description \"" + r.Description + "\" type \"" + r.Type +
         "\" private " + (r.Private ? "true" : "false") + " diskUsage " + std::to_string(r.DiskUsage) + " createdAt " +
         ShowTime(r.CreatedAt) + "}";
}

inline bool SameRepo(const api::Repo& a, const api::Repo& b) {
  return a.Owner == b.Owner && a.Name == b.Name && a.Description == b.Description && a.Type == b.Type &&
         a.Private == b.Private && a.DiskUsage == b.DiskUsage && a.CreatedAt == b.CreatedAt;
}

inline std::string ShowMeta(const std::optional<paging::Meta>& m) {
  if (!m) return "none";
  return std::to_string(m->Size) + "/" + std::to_string(m->Number) + "/" + std::to_string(m->TotalElements) + "/" +
         std::to_string(m->TotalPages);
}

// The tree reading of a page: the rows, the page facts and the error text.
struct TreePage {
  std::vector<api::Repo> Rows;
  std::optional<paging::Meta> Meta;
  std::string Err;
};

inline TreePage ReadTree(std::string_view body) {
  TreePage out;
  auto shape = paging::paging_detail::ReadShape(body);
  if (!shape.ok()) {
    out.Err = shape.error().Message();
    return out;
  }
  out.Meta = shape->Meta;
  for (const Value& v : shape->Rows) {
    api::Repo row{};
    if (base::Error err = api::FromJSON(v, row)) {
      out.Err = base::Errorf("%s: %w", shape->Prefix, err).Message();
      return out;
    }
    out.Rows.push_back(std::move(row));
  }
  return out;
}

inline std::string Compare(const TreePage& want, const paging::Page<api::Repo>& got, const base::Error& err,
                           size_t size) {
  if (err.Message() != want.Err) return "the page decode says \"" + err.Message() + "\", the tree \"" + want.Err + "\"";
  if (err) return "";
  if (got.Bytes != size) return "the page's size is not the answer's";
  if (ShowMeta(got.Meta) != ShowMeta(want.Meta))
    return "the page facts read as " + ShowMeta(got.Meta) + ", not " + ShowMeta(want.Meta);
  if (got.Rows.size() != want.Rows.size())
    return std::to_string(got.Rows.size()) + " rows read, not " + std::to_string(want.Rows.size());
  for (size_t i = 0; i < want.Rows.size(); ++i) {
    if (!SameRepo(want.Rows[i], got.Rows[i]))
      return "row " + std::to_string(i) + " reads as " + ShowRepo(got.Rows[i]) + ", not " + ShowRepo(want.Rows[i]);
  }
  return "";
}

// A page whose rows set every field, longer texts than most inputs: the
// rows left behind in a reused page.
inline constexpr std::string_view kEarlierPage =
    R"({"content":[)"
    R"({"owner":"someone-else","name":"an-earlier-repository-name","description":"an earlier description, long )"
    R"(enough to need storage of its own","type":"DOCKER","privateRepo":true,"diskUsage":987654321,)"
    R"("createdAt":"2021-03-04T05:06:07.123456789+02:00"},)"
    R"({"owner":"o2","name":"n2","description":"d2","type":"NPM","privateRepo":true,"diskUsage":-5,)"
    R"("createdAt":"1999-12-31T23:59:59Z"},)"
    R"({"owner":"o3","name":"n3","description":"d3","type":"PYPI","privateRepo":true,"diskUsage":7,)"
    R"("createdAt":"2000-01-01T00:00:00Z"}],)"
    R"("page":{"size":3,"number":4,"totalElements":99,"totalPages":33}})";

inline std::string CheckPage(std::string_view data) {
  Exact exact(data);
  const std::string_view body = exact.View();
  const TreePage want = ReadTree(body);

  paging::Page<api::Repo> fresh;
  base::Error err = paging::DecodeInto(body, fresh);
  std::string diff = Compare(want, fresh, err, body.size());
  if (!diff.empty()) return "new page: " + diff;

  paging::Page<api::Repo> reused;
  if (base::Error first = paging::DecodeInto(kEarlierPage, reused)) return "the earlier page fails: " + first.Message();
  err = paging::DecodeInto(body, reused);
  diff = Compare(want, reused, err, body.size());
  if (!diff.empty()) return "reused page: " + diff;
  // And once more into the rows this input left.
  err = paging::DecodeInto(body, reused);
  diff = Compare(want, reused, err, body.size());
  if (!diff.empty()) return "page read twice: " + diff;
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "page") return CheckPage(data);
  if (target == "time") return CheckTime(data);
  return CheckWrite(data);
}

}  // namespace tav::json::fuzz
