/*
 * Checks that records become JSON trees with the same text their own writer gives, and that
 * jsonTree keeps member order, keeps 64-bit integers exact, turns numbers a double cannot hold and
 * unparsable text into null, and copes with deep nesting. viaParse is the reference: it writes a
 * record with json::Writer, parses the text back and dumps it, and recordJSON must match that
 * dump.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/records.h"
#include "base/timefmt.h"
#include "json/fields.h"
#include "mcpserver/internal.h"
#include "mcpserver/testing_test.h"
#include "secrets/secret/secret.h"

namespace tav::mcpserver {
namespace {

// One record with a secret, two optional times, omit-empty members, a raw JSON value and a double,
// so each way a member is written shows up in one dump.
struct sample {
  std::string Name;
  secret::String Key;
  std::optional<base::Time> DoneAt;
  std::optional<base::Time> NextAt;
  std::string Note;
  api::RawJSON Size;
  double Ratio = 0;
};

template <class V, class R>
requires ::tav::json::RecordOf<R, sample>
void Fields(V& v, R& r) {
  // The order of these calls is the member order of the output, as the expected strings show.
  v("name", r.Name);
  v("key", r.Key);
  v("doneAt", r.DoneAt);
  // With kOmitEmpty an unset nextAt is left out of the output, while doneAt, which has no flag, is
  // written as null once reset.
  v("nextAt", r.NextAt, ::tav::json::kOmitEmpty);
  v("note", r.Note, ::tav::json::kOmitEmpty);
  v("size", r.Size);
  v("ratio", r.Ratio);
}

// What the records gave before they wrote themselves: the writer's text read
// back as a tree.
template <class T>
std::string viaParse(const T& record) {
  std::string text;
  ::tav::json::Writer w(text);
  ::tav::json::Write(w, record);
  return testing::parse(text).dump();
}

TEST(RecordJSON, MembersAsTheRecordWritesThem) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the expected text keeping
  // every digit shows the raw size stays an integer; 1e21 dumps as 1e+21.
  sample s{.Name = "hook<1>",
           .Key = secret::String("k-live"),
           .DoneAt = base::Time::Date(2024, 2, 29, 23, 59, 59),
           .Size = {"9007199254740993"},
           .Ratio = 1e21};
  // The secret itself, a time as RFC 3339, absent members as null or left
  // out, an exact integer, a double.
  const std::string want =
      R"({"name":"hook<1>","key":"k-live","doneAt":"2024-02-29T23:59:59Z","size":9007199254740993,"ratio":1e+21})";
  EXPECT_EQ(recordJSON(s).dump(), want);
  EXPECT_EQ(viaParse(s), want);
  // Second pass: the reset time becomes null, the now non-empty note appears, and the raw "-1.50"
  // is normalised to the double -1.5.
  s.DoneAt.reset();
  s.Note = "n";
  s.Size = {"-1.50"};
  EXPECT_EQ(recordJSON(s).dump(),
            R"({"name":"hook<1>","key":"k-live","doneAt":null,"note":"n","size":-1.5,"ratio":1e+21})");

  api::RetentionRun run{.ID = "r1",
                        .Manual = true,
                        .Status = "PARTIAL",
                        .FreedBytes = 9007199254740993,
                        .StartedAt = base::Time::Date(2024, 3, 1),
                        .FinishedAt = base::Time::Date(2024, 3, 1, 0, 0, 1)};
  api::Tokens tokens{.Username = "alice", .Token = secret::String("tvn_live")};
  EXPECT_EQ(recordJSON(run).dump(), viaParse(run));
  // An empty refresh token is still written as "", and the secret token appears as its plain text.
  EXPECT_EQ(recordJSON(tokens).dump(), R"({"username":"alice","token":"tvn_live","refreshToken":""})");
  EXPECT_EQ(rowsJSON(std::vector<api::Tokens>{tokens, tokens}).size(), 2u);
}

TEST(RecordJSON, RawValuesOfTheServer) {
  // A usage record: members sorted, integers exact while they fit 64 bits,
  // a number too large for a double as null, invalid text as null.
  api::Usage usage = {{"storage", {"123456789012345678901234567890"}},
                      {"plan", {"\"pro\""}},
                      {"limits", {R"({"a" : 1e400, "b": 18446744073709551615, "c": -9223372036854775808})"}},
                      {"broken", {"{"}}};
  // Members come out sorted by key; the 30-digit storage value exceeds uint64 and falls back to
  // the nearest double, 1e400 becomes null, and the unparsable "{" becomes null.
  EXPECT_EQ(recordJSON(usage).dump(),
            R"({"broken":null,"limits":{"a":null,"b":18446744073709551615,"c":-9223372036854775808},"plan":"pro",)"
            R"("storage":1.2345678901234568e+29})");
}

TEST(JSONTree, KeepsOrderAndExactIntegers) {
  auto j = jsonTree(R"({"z":9223372036854775807,"a":18446744073709551615,"m":[1.5,"s",null,true,{"k":{}}],"big":1e400,
                       "z":-1})");
  // The repeated "z" keeps the first one's position but takes the last value, -1; INT64_MAX and
  // UINT64_MAX pass through exact.
  EXPECT_EQ(j.dump(), R"({"z":-1,"a":18446744073709551615,"m":[1.5,"s",null,true,{"k":{}}],"big":null})");
  EXPECT_EQ(jsonTree("\"only\"").dump(), R"("only")");
  EXPECT_TRUE(jsonTree("{").is_null());
}

TEST(JSONTree, DeepNestingNeedsNoNativeStack) {
  // 5000 nested arrays, which jsonTree walks with its own vector stack.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto j = jsonTree(deep);
  EXPECT_TRUE(j.is_array());
}

}  // namespace
}  // namespace tav::mcpserver
