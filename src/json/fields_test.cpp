#include "json/fields.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tav::json {
namespace {

// A secret text as the program keeps them: only Reveal gives the value.
class Hidden {
 public:
  Hidden() = default;
  explicit Hidden(std::string v) : v_(std::move(v)) {}
  const std::string& Reveal() const { return v_; }

 private:
  std::string v_;
};

struct Inner {
  std::string Name;
  int32_t Count = 0;
};

template <class V, class R>
requires RecordOf<R, Inner>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("count", r.Count, kOmitEmpty);
}

struct Outer {
  std::string Title;
  bool Flag = false;
  int64_t Size = 0;
  double Score = 0;
  base::Time At;
  std::optional<base::Time> Maybe;
  std::optional<bool> Choice;
  std::vector<std::string> Tags;
  std::vector<Inner> Items;
  std::map<std::string, int64_t> Counts;
  Hidden Key;
  std::optional<Hidden> OtherKey;
};

template <class V, class R>
requires RecordOf<R, Outer>
void Fields(V& v, R& r) {
  v("title", r.Title);
  v("flag", r.Flag, kOmitEmpty);
  v("size", r.Size);
  v("score", r.Score, kOmitEmpty);
  v("at", r.At);
  v("maybe", r.Maybe);
  v("choice", r.Choice, kOmitEmpty);
  v("tags", r.Tags, kOmitEmpty);
  v("items", r.Items);
  v("counts", r.Counts, kOmitEmpty);
  v("key", r.Key, kOmitEmpty);
  v("otherKey", r.OtherKey, kOmitEmpty);
}

Outer ReadOuter(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  Outer o;
  if (v.ok()) {
    EXPECT_FALSE(ReadRecord(*v, o, "Outer"));
  }
  return o;
}

TEST(Fields, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  Outer empty;
  EXPECT_EQ(*Marshal(empty), R"({"title":"","size":0,"at":"0001-01-01T00:00:00Z","maybe":null,"items":[]})");

  Outer full;
  full.Title = "t";
  full.Flag = true;
  full.Size = -3;
  full.Score = 7.5;
  full.At = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  full.Maybe = full.At;
  full.Choice = false;  // present: written although false
  full.Tags = {"a"};
  full.Items = {{"x", 0}, {"y", 2}};
  full.Counts = {{"z", 1}, {"a", 2}};
  full.Key = Hidden("s3cret");
  full.OtherKey = Hidden("k2");
  EXPECT_EQ(*Marshal(full),
            R"({"title":"t","flag":true,"size":-3,"score":7.5,"at":"2024-05-01T10:00:00Z",)"
            R"("maybe":"2024-05-01T10:00:00Z","choice":false,"tags":["a"],)"
            R"("items":[{"name":"x"},{"name":"y","count":2}],"counts":{"a":2,"z":1},"key":"s3cret","otherKey":"k2"})");
}

TEST(Fields, ReadingIsLenient) {
  Outer o = ReadOuter(R"({"TITLE":"up","unknown":{"deep":[1]},"flag":"yes","size":1.5,"Score":2,
                          "at":"not a time","maybe":"2024-05-01T10:00:00+02:00","choice":null,
                          "tags":["a",1,"b"],"items":[{"Name":"x","count":1e2},{"name":"y"},7],
                          "key":"k","otherkey":"o"})");
  EXPECT_EQ(o.Title, "up");
  EXPECT_FALSE(o.Flag);  // wrong type: skipped
  EXPECT_EQ(o.Size, 0);  // a fraction for an integer: skipped
  EXPECT_EQ(o.Score, 2);
  EXPECT_TRUE(o.At.IsZero());
  ASSERT_TRUE(o.Maybe);
  EXPECT_EQ(base::FormatRFC3339Nano(*o.Maybe), "2024-05-01T08:00:00Z");
  EXPECT_FALSE(o.Choice);
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].Name, "x");
  EXPECT_EQ(o.Items[0].Count, 100);
  EXPECT_EQ(o.Key.Reveal(), "k");
  ASSERT_TRUE(o.OtherKey);
  EXPECT_EQ(o.OtherKey->Reveal(), "o");

  Outer kept;
  kept.Title = "before";
  auto arr = Parse("[1]");
  EXPECT_EQ(ReadRecord(*arr, kept, "Outer").Message(), "json: cannot unmarshal array into a value of type Outer");
  EXPECT_FALSE(ReadRecord(*Parse("null"), kept, "Outer"));
  EXPECT_EQ(kept.Title, "before");
}

// Inputs on which the program's former JSON readers disagreed, with the one
// answer each gets now.
TEST(Fields, OneAnswerForInputsThatOnceHadSeveral) {
  EXPECT_EQ(ReadOuter(R"({"title":"first","Title":"second","title":"third"})").Title, "third");
  EXPECT_EQ(ReadOuter(R"({"title":"first","TITLE":null})").Title, "first");
  EXPECT_EQ(ReadOuter(R"({"title":"first","title":7})").Title, "first");
  EXPECT_EQ(ReadOuter(R"({"title":"a\ud800b\udc00c"})").Title,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c");

  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(kMaxDepth)).ok());
  auto deep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "exceeded max depth");

  std::string out;
  Writer w(out);
  w.Raw(R"({"n":123456789012345678901234567890})");
  EXPECT_EQ(out, R"({"n":123456789012345678901234567890})");
}

}  // namespace
}  // namespace tav::json
