// Flag forms and values, parsed through a small command tree as a user's
// command line would be.
#include "command/flag.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "command/command.h"

namespace tav::command {
namespace {

// One shared error value, so the test can check with base::Is that the value's own error is still
// reachable after the parser and a flag error function have wrapped it.
const base::Error kRefused = base::Error::New("refused");

// An enumeration as the program's own flag values are: the empty text may be allowed.
class EnumValue : public Value {
 public:
  // p_ is the caller's string and must outlive the value; allow_empty decides whether an empty
  // text (as in `--output=`) is stored or refused.
  EnumValue(std::string* p, std::vector<std::string> allowed, bool allow_empty)
      : p_(p), allowed_(std::move(allowed)), allow_empty_(allow_empty) {}
  // The empty case is checked before the list, so with allow_empty an empty text is accepted
  // though it is not in allowed_; any other text must match an entry exactly. Example: "xml"
  // against {"table", "json", "yaml"} gives "must be one of table, json, yaml", the tail the Texts
  // test expects.
  base::Error Set(const std::string& text) override {
    if (text.empty() && allow_empty_) {
      *p_ = "";
      return {};
    }
    for (const auto& a : allowed_) {
      if (a == text) {
        *p_ = a;
        return {};
      }
    }
    return base::Errorf("must be one of %s", base::Join(allowed_, ", "));
  }
  // The text stored in *p_, so the default shown in help is whatever the variable held at
  // registration (empty for o.output).
  std::string String() const override { return *p_; }
  // The help placeholder lists the choices, "table|json|yaml" for the output flag.
  std::string Type() const override { return base::Join(allowed_, "|"); }

 private:
  std::string* p_;
  std::vector<std::string> allowed_;
  bool allow_empty_;
};

// A switch of the program's own, and a value that always refuses with a sentinel.
class OnOffValue : public Value {
 public:
  // Stores "on"/"off" rather than the text it was given, so the tests can tell that the parser
  // went through this value's Set and not through a built-in bool.
  explicit OnOffValue(std::string* p) : p_(p) {}
  // Only exactly "true" or "false" are taken; anything else, such as "maybe", returns kRefused
  // itself, and the "invalid argument" prefix comes from the parser's wrapping.
  base::Error Set(const std::string& text) override {
    if (text != "true" && text != "false") return kRefused;
    *p_ = text == "true" ? "on" : "off";
    return {};
  }
  // Maps back to the text Set accepts, so String() and Set agree.
  std::string String() const override { return *p_ == "on" ? "true" : "false"; }
  std::string Type() const override { return "onoff"; }
  // Marks a switch: `--light` alone is taken as `--light=true`, and the next word stays a
  // positional, as CustomSwitchValue checks.
  bool IsBoolFlag() const override { return true; }

 private:
  std::string* p_;
};

// One field per flag of the tree; the typed helpers store their defaults into their fields at
// registration, while output and light keep only the initializers written here.
struct Opts {
  std::string output, jq, method, input, light = "off";
  std::vector<std::string> fields, headers, scopes;
  int limit = 0;
  int64_t size = 0;
  base::Duration timeout{};
  bool all = false, brief = false, color = false, yes = false;
};

// Every case builds its own Tree, because flag values and Changed marks stay in the FlagSets and
// in o after a run; ran and positionals show whether list's Run was reached and what it got.
struct Tree {
  Opts o;
  std::unique_ptr<Command> root = std::make_unique<Command>();
  // Points into the tree that root owns; it stays valid as long as root lives.
  Command* list = nullptr;
  std::vector<std::string> positionals;
  bool ran = false;

  Tree() {
    root->Use = "tav";
    // Whatever the command writes to its output is collected in memory instead of going to the
    // test's stdout.
    root->SetOut(std::make_shared<base::StringWriter>());
    // Root's persistent flags are visible to every descendant, which lets PersistentFlagsAnywhere
    // give them before, between or after the command names.
    auto& pf = root->PersistentFlags();
    // Empty is allowed here, so `--output=` sets "" and still marks the flag changed
    // (EmptyValueDiffersFromAbsent).
    pf.Var(std::make_shared<EnumValue>(&o.output, std::vector<std::string>{"table", "json", "yaml"}, true), "output",
           "Output format");
    pf.StringVar(&o.jq, "jq", "", "Filter JSON output");
    pf.BoolVar(&o.yes, "yes", false, "Answer yes");
    auto repo = std::make_unique<Command>();
    repo->Use = "repo";
    auto l = std::make_unique<Command>();
    l->Use = "list";
    auto& f = l->Flags();
    f.StringVarP(&o.method, "method", 'X', "", "HTTP method");
    f.StringVar(&o.input, "input", "", "Input file");
    f.StringArrayVarP(&o.fields, "raw-field", 'f', {}, "Add a string field");
    // The default header is replaced, not appended to, by the first -H, as the Lists test checks.
    f.StringArrayVarP(&o.headers, "header", 'H', {"Accept: */*"}, "Add a header");
    // A slice: each occurrence is split as a CSV record, and the first occurrence replaces
    // "repo:read".
    f.StringSliceVar(&o.scopes, "scope", {"repo:read"}, "Scopes");
    f.IntVar(&o.limit, "limit", 0, "Stop after n rows");
    f.Int64Var(&o.size, "size", 0, "Size");
    // The Numbers cases expect this ten-minute default unless --timeout is given.
    f.DurationVar(&o.timeout, "timeout", std::chrono::minutes(10), "Give up after");
    // The one-letter switches a, b and c let clusters such as "-abc" and "-ca" be tested.
    f.BoolVarP(&o.all, "all", 'a', false, "All");
    f.BoolVarP(&o.brief, "brief", 'b', false, "Brief");
    f.BoolVarP(&o.color, "color", 'c', false, "Color");
    // No shorthand and a value type of the test's own, added through Var rather than a typed
    // helper.
    f.Var(std::make_shared<OnOffValue>(&o.light), "light", "Light");
    // Run captures this, so a Tree must stay where it was built while its commands can run.
    l->Run = [this](Command&, const std::vector<std::string>& args) {
      ran = true;
      positionals = args;
      return base::Error();
    };
    // The pointer to list is taken before repo is moved into root; ownership passes to repo and
    // then to root.
    list = repo->AddCommand(std::move(l));
    root->AddCommand(std::move(repo));
  }

  // The args exclude the program name; parsing starts at the root.
  base::Error Exec(const std::vector<std::string>& args) { return root->Execute(base::Context(), args); }
};

// Each case checks the value of method, whether it is marked changed (so `--method=` counts as
// given though empty) and the positionals left over, in order.
TEST(FlagFormsTest, TextFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    bool changed;
    std::vector<std::string> positionals;
  };
  const Case cases[] = {
      {{"repo", "list"}, "", false, {}},
      {{"repo", "list", "--method=POST"}, "POST", true, {}},
      {{"repo", "list", "--method", "POST"}, "POST", true, {}},
      {{"repo", "list", "--method="}, "", true, {}},  // given, and empty
      {{"repo", "list", "--method=a=b"}, "a=b", true, {}},
      {{"repo", "list", "-X", "GET"}, "GET", true, {}},
      {{"repo", "list", "-XGET"}, "GET", true, {}},
      {{"repo", "list", "-X=GET"}, "GET", true, {}},
      {{"repo", "list", "-X", "--all"}, "--all", true, {}},  // a value may look like a flag
      {{"repo", "list", "a", "--method", "PUT", "b"}, "PUT", true, {"a", "b"}},
      {{"repo", "list", "--", "--method", "x"}, "", false, {"--method", "x"}},
      {{"repo", "list", "-", "x"}, "", false, {"-", "x"}},
      {{"repo", "list", "x", "", "y"}, "", false, {"x", "", "y"}},
  };
  // SCOPED_TRACE labels any failure with the command line of its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Tree t;
    ASSERT_FALSE(t.Exec(c.args));
    EXPECT_TRUE(t.ran);
    EXPECT_EQ(t.o.method, c.method);
    // Asked of list's own FlagSet, because method is a local flag of list.
    EXPECT_EQ(t.list->Flags().Changed("method"), c.changed);
    EXPECT_EQ(t.positionals, c.positionals);
  }
}

// A value-taking letter inside a cluster takes the rest of the cluster ("-abXPUT") or the next
// word ("-abX PUT"); "--all=true --all=0" shows that a later occurrence overwrites and that "0"
// reads as false.
TEST(FlagFormsTest, Switches) {
  struct Case {
    std::vector<std::string> args;
    bool all, brief, color;
    std::string method;
    std::vector<std::string> positionals;
  };
  const Case cases[] = {
      {{"--all"}, true, false, false, "", {}},
      {{"--all=false"}, false, false, false, "", {}},
      {{"--all=true", "--all=0"}, false, false, false, "", {}},
      {{"--all", "false"}, true, false, false, "", {"false"}},  // a switch takes no following word
      {{"-a"}, true, false, false, "", {}},
      {{"-abc"}, true, true, true, "", {}},
      {{"-ca"}, true, false, true, "", {}},
      {{"-abXPUT"}, true, true, false, "PUT", {}},
      {{"-abX", "PUT"}, true, true, false, "PUT", {}},
      {{"-a=false", "-b"}, false, true, false, "", {}},
  };
  for (const auto& c : cases) {
    // The cases list only the flags; "repo list" goes in front of each.
    std::vector<std::string> args = {"repo", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(base::Join(args, " "));
    Tree t;
    ASSERT_FALSE(t.Exec(args));
    EXPECT_EQ(t.o.all, c.all);
    EXPECT_EQ(t.o.brief, c.brief);
    EXPECT_EQ(t.o.color, c.color);
    EXPECT_EQ(t.o.method, c.method);
    EXPECT_EQ(t.positionals, c.positionals);
  }
  Tree t;
  ASSERT_FALSE(t.Exec({"repo", "list", "--all=false"}));
  // The Changed mark records that the flag was given, not its value, so `--all=false` still
  // counts.
  EXPECT_TRUE(t.list->Changed("all")) << "set to false is still given";
}

// A program's own switch value behaves like a built-in switch: "--light x" calls Set("true"),
// giving "on", and leaves x a positional.
TEST(FlagFormsTest, CustomSwitchValue) {
  Tree t;
  ASSERT_FALSE(t.Exec({"repo", "list", "--light", "x"}));
  EXPECT_EQ(t.o.light, "on");
  EXPECT_EQ(t.positionals, std::vector<std::string>{"x"});
  Tree u;
  ASSERT_FALSE(u.Exec({"repo", "list", "--light=false"}));
  EXPECT_EQ(u.o.light, "off");
}

// StringArray keeps commas ("a,b" is one element), while StringSlice splits each occurrence as
// CSV: quotes protect commas, a doubled quote inside quotes yields one quote, "--scope=" gives an
// empty list and "a,,b" keeps the empty middle field.
TEST(FlagFormsTest, Lists) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fields, scopes;
  };
  const Case cases[] = {
      {{}, {}, {"repo:read"}},  // defaults stay until given
      {{"-f", "a=b", "-f", "c=d"}, {"a=b", "c=d"}, {"repo:read"}},
      {{"--raw-field=a,b", "-fc"}, {"a,b", "c"}, {"repo:read"}},  // no comma split
      {{"--scope", "repo:write"}, {}, {"repo:write"}},            // the first one replaces the default
      {{"--scope", "a,b", "--scope=c"}, {}, {"a", "b", "c"}},
      {{"--scope", "\"a,b\",c"}, {}, {"a,b", "c"}},
      {{"--scope", "\"say \"\"hi\"\"\""}, {}, {"say \"hi\""}},
      {{"--scope="}, {}, {}},
      {{"--scope", "a,,b"}, {}, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"repo", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(base::Join(args, " "));
    Tree t;
    ASSERT_FALSE(t.Exec(args));
    EXPECT_EQ(t.o.fields, c.fields);
    EXPECT_EQ(t.o.scopes, c.scopes);
  }
  Tree t;
  // Values with blanks and colons are kept whole and appended in order, and the default header is
  // gone.
  ASSERT_FALSE(t.Exec({"repo", "list", "-H", "X-A: 1", "-H", "X-B: 2"}));
  EXPECT_EQ(t.o.headers, (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
}

// Integer text takes base prefixes and underscores: "0x10" is 16, "010" is octal 8, "0b1_01" is
// binary 101, that is 5; durations combine units, so "1m30s" is 90 seconds.
TEST(FlagFormsTest, Numbers) {
  struct Case {
    std::vector<std::string> args;
    int limit;
    int64_t size;
    base::Duration timeout;
  };
  const Case cases[] = {
      {{}, 0, 0, std::chrono::minutes(10)},
      {{"--limit", "20"}, 20, 0, std::chrono::minutes(10)},
      {{"--limit=-3"}, -3, 0, std::chrono::minutes(10)},
      {{"--limit", "0x10"}, 16, 0, std::chrono::minutes(10)},
      {{"--limit", "010"}, 8, 0, std::chrono::minutes(10)},
      {{"--limit", "0b1_01"}, 5, 0, std::chrono::minutes(10)},
      {{"--size", "9223372036854775807"}, 0, INT64_MAX, std::chrono::minutes(10)},
      {{"--size", "-9223372036854775808"}, 0, INT64_MIN, std::chrono::minutes(10)},
      {{"--timeout", "1m30s"}, 0, 0, std::chrono::seconds(90)},
      {{"--timeout=250ms"}, 0, 0, std::chrono::milliseconds(250)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"repo", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(base::Join(args, " "));
    Tree t;
    ASSERT_FALSE(t.Exec(args));
    EXPECT_EQ(t.o.limit, c.limit);
    EXPECT_EQ(t.o.size, c.size);
    EXPECT_EQ(t.o.timeout, c.timeout);
  }
}

// Three views of one flag: Command::Changed sees inherited flags, Flags().Changed only list's own
// set, and root's PersistentFlags() holds the flag that was actually set.
TEST(FlagFormsTest, PersistentFlagsAnywhere) {
  const std::vector<std::vector<std::string>> lines = {
      {"--output", "json", "repo", "list"},   {"--output=json", "repo", "list"},
      {"repo", "--output", "json", "list"},   {"repo", "list", "--output", "json"},
      {"repo", "list", "x", "--output=json"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(base::Join(args, " "));
    Tree t;
    ASSERT_FALSE(t.Exec(args));
    EXPECT_TRUE(t.ran);
    EXPECT_EQ(t.o.output, "json");
    EXPECT_TRUE(t.list->Changed("output"));
    EXPECT_FALSE(t.list->Flags().Changed("output")) << "not one of list's own flags";
    EXPECT_TRUE(t.root->PersistentFlags().Changed("output"));
  }
  // A flag value that happens to be a command's name is still a value.
  Tree t;
  // The first "repo" is the value of --jq because jq takes a value; only the second "repo" names
  // the subcommand.
  ASSERT_FALSE(t.Exec({"--jq", "repo", "repo", "list"}));
  EXPECT_TRUE(t.ran);
  EXPECT_EQ(t.o.jq, "repo");
  // A subcommand's own flag may come before the subcommand's name.
  Tree u;
  // limit belongs to list, yet it is accepted when it comes between "repo" and "list".
  ASSERT_FALSE(u.Exec({"repo", "--limit", "5", "list"}));
  EXPECT_TRUE(u.ran);
  EXPECT_EQ(u.o.limit, 5);
}

TEST(FlagFormsTest, EmptyValueDiffersFromAbsent) {
  Tree t;
  ASSERT_FALSE(t.Exec({"--output=", "repo", "list"}));
  EXPECT_EQ(t.o.output, "");
  EXPECT_TRUE(t.list->Changed("output"));
  Tree u;
  ASSERT_FALSE(u.Exec({"repo", "list"}));
  EXPECT_FALSE(u.list->Changed("output"));
  // An unknown name is simply not changed; it is not an error.
  EXPECT_FALSE(u.list->Changed("nosuch"));
}

// Every case fails before Run. An unknown long flag is named without its "=1"; in a cluster only
// the offending letter is named ("-abz" reports 'z' in -z, and "-aX" reports X because a is a
// switch); "4294967296" is 2^32, which the expected text reports as out of range for the int flag;
// a flag with a shorthand is named "-a, --all".
TEST(FlagErrorsTest, Texts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--nosuch"}, "unknown flag: --nosuch"},
      {{"--nosuch=1"}, "unknown flag: --nosuch"},
      {{"-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"-abz"}, "unknown shorthand flag: 'z' in -z"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--method"}, "flag needs an argument: --method"},
      {{"-X"}, "flag needs an argument: 'X' in -X"},
      {{"-aX"}, "flag needs an argument: 'X' in -X"},
      {{"--limit", "abc"},
       "invalid argument \"abc\" for \"--limit\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"--limit", "4294967296"},
       "invalid argument \"4294967296\" for \"--limit\" flag: strconv.ParseInt: parsing "
       "\"4294967296\": value out of range"},
      {{"--limit", "1__0"},
       "invalid argument \"1__0\" for \"--limit\" flag: strconv.ParseInt: parsing \"1__0\": "
       "invalid syntax"},
      {{"--limit="}, "invalid argument \"\" for \"--limit\" flag: strconv.ParseInt: parsing \"\": invalid syntax"},
      {{"--size", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--size\" flag: "
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {{"--all=maybe"},
       "invalid argument \"maybe\" for \"-a, --all\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"--scope", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--scope\" flag: parse error on line 1, column 2: bare "
       "\" in non-quoted-field"},
      {{"--scope", "\"a\"b"},
       "invalid argument \"\\\"a\\\"b\" for \"--scope\" flag: parse error on line 1, column 3: "
       "extraneous or missing \" in quoted-field"},
      {{"--output", "xml"}, "invalid argument \"xml\" for \"--output\" flag: must be one of table, json, yaml"},
      {{"--timeout", "5"},
       "invalid argument \"5\" for \"--timeout\" flag: " + base::ParseDuration("5").error().Message()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"repo", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(base::Join(args, " "));
    Tree t;
    base::Error err = t.Exec(args);
    ASSERT_TRUE(err);
    // The timeout case builds its expected text from base::ParseDuration, so it does not fix that
    // function's wording.
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_FALSE(t.ran);
  }
}

// A kind of the program's own, as the root turns flag errors into usage errors.
class UsageNode : public base::ErrorNode {
 public:
  // Keeps the inner message and exposes the inner error through Unwrap, so base::Is can still
  // reach kRefused below it while base::IsKind detects the wrapper.
  explicit UsageNode(base::Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  base::Error Unwrap() const override { return inner_; }

 private:
  base::Error inner_;
};

// The function is set on root, but the command passed to it is list, the one whose flag failed.
TEST(FlagErrorsTest, GoThroughTheNearestFlagErrorFunc) {
  Tree t;
  Command* seen = nullptr;
  t.root->SetFlagErrorFunc([&](Command& cmd, const base::Error& err) {
    seen = &cmd;
    return base::Error(std::make_shared<UsageNode>(err));
  });
  base::Error err = t.Exec({"repo", "list", "--light=maybe"});
  ASSERT_TRUE(err);
  EXPECT_EQ(seen, t.list);
  EXPECT_TRUE(base::IsKind<UsageNode>(err));
  // The chain runs UsageNode, then the parser's "invalid argument" error, then kRefused.
  EXPECT_TRUE(base::Is(err, kRefused)) << "the value's own error stays reachable";
  // The message is unchanged because UsageNode reports its inner message; light has no shorthand,
  // so only "--light" is named.
  EXPECT_EQ(err.Message(), "invalid argument \"maybe\" for \"--light\" flag: refused");

  // A nearer function wins; errors that are not about flags do not pass through it.
  int nearer = 0;
  // list's own function returns the error unchanged, so root's UsageNode no longer appears, and
  // nearer counts its calls.
  t.list->SetFlagErrorFunc([&](Command&, const base::Error& e) {
    ++nearer;
    return e;
  });
  EXPECT_FALSE(base::IsKind<UsageNode>(t.Exec({"repo", "list", "--nosuch"})));
  EXPECT_EQ(nearer, 1);
  t.list->Run = [](Command&, const std::vector<std::string>&) { return base::Error::New("run failed"); };
  EXPECT_EQ(t.Exec({"repo", "list"}).Message(), "run failed");
  // A failure from Run is not a flag error, so the count stays at 1.
  EXPECT_EQ(nearer, 1);
}

// A FlagSet used on its own, without a command. b starts true to show that BoolVar stores the
// default false into it at once.
TEST(FlagSetTest, SetAndLookup) {
  FlagSet f;
  std::string s;
  bool b = true;
  f.StringVarP(&s, "name", 'n', "dflt", "usage");
  f.BoolVar(&b, "on", false, "usage");
  EXPECT_EQ(s, "dflt") << "the default is stored at once";
  EXPECT_FALSE(b);
  ASSERT_NE(f.ShorthandLookup('n'), nullptr);
  EXPECT_EQ(f.ShorthandLookup('n')->Name, "name");
  EXPECT_EQ(f.Lookup("name")->DefValue, "dflt");
  EXPECT_EQ(f.Lookup("on")->NoOptDefVal, "true");
  EXPECT_FALSE(f.Set("name", "x"));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(f.Changed("name"));
  EXPECT_EQ(f.Set("nosuch", "x").Message(), "no such flag -nosuch");
  // A failed Set leaves the flag unchanged, as the next check confirms; "on" has no shorthand, so
  // it is named "--on".
  EXPECT_EQ(f.Set("on", "x").Message(),
            "invalid argument \"x\" for \"--on\" flag: strconv.ParseBool: parsing \"x\": invalid syntax");
  EXPECT_FALSE(f.Changed("on"));
}

// A slice's text is its CSV record in brackets, "[]" when empty; " d" keeps the leading blank it
// was given, and both "b,c" and " d" come back quoted.
TEST(FlagSetTest, ListTextForm) {
  FlagSet f;
  std::vector<std::string> v;
  f.StringSliceVar(&v, "s", {}, "");
  EXPECT_EQ(f.Lookup("s")->Value->String(), "[]");
  ASSERT_FALSE(f.Set("s", "a,\"b,c\", d"));
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b,c", " d"}));
  EXPECT_EQ(f.Lookup("s")->Value->String(), "[a,\"b,c\",\" d\"]");
}

}  // namespace
}  // namespace tav::command
