#include "render/jq.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
extern "C" {
#include <jq.h>
#include <jv.h>
}
#pragma GCC diagnostic pop

#include "base/format.h"
#include "base/strings.h"
#include "platform/lazylib.h"

namespace tav::render {

// ---------------------------------------------------------------------------
// The library boundary
//
// libjq 1.6 stops the process when one of its internal checks fails (a slice
// with a NaN bound, `todate` of a huge number, ...) or when memory runs out.
// While the library runs on a thread, such a failure jumps back to the call
// that entered the library instead; the library's state is then abandoned
// (never touched again) and the failure is returned as an error.

namespace {

thread_local sigjmp_buf* t_escape = nullptr;  // armed while libjq runs on this thread
thread_local const char* t_reason = nullptr;

[[noreturn]] void Escape(const char* reason) {
  sigjmp_buf* target = t_escape;
  t_escape = nullptr;
  t_reason = reason;
  siglongjmp(*target, 1);
}

void OnNoMemory(void*) {
  if (t_escape) Escape("out of memory");
}

// Runs fn(arg) inside the library boundary; false when the library failed.
__attribute__((noinline)) bool Guarded(void (*fn)(void*), void* arg) {
  sigjmp_buf buf;
  if (sigsetjmp(buf, 0) != 0) return false;
  t_escape = &buf;
  fn(arg);
  t_escape = nullptr;
  return true;
}

// Our own callbacks run outside the boundary: a failure there is ours.
class Disarm {
 public:
  Disarm() : saved_(t_escape) { t_escape = nullptr; }
  ~Disarm() { t_escape = saved_; }
  Disarm(const Disarm&) = delete;
  Disarm& operator=(const Disarm&) = delete;

 private:
  sigjmp_buf* saved_;
};

// States abandoned after a failure inside the library; kept reachable and
// never freed, since their contents may be half-updated.
void KeepAbandoned(jq_state* jq) {
  static std::mutex& mu = *new std::mutex;
  static std::vector<jq_state*>& abandoned = *new std::vector<jq_state*>;
  std::lock_guard<std::mutex> lock(mu);
  abandoned.push_back(jq);
}

base::Error LibraryFailure() {
  return base::Errorf("internal error in the jq library (%s)", t_reason ? t_reason : "unknown");
}

}  // namespace

}  // namespace tav::render

// libjq reports a failed internal check through the C library's assertion
// handler. Inside the library boundary it becomes an error (above); anywhere
// else it keeps the C library's behaviour: the message, then abort.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept {
  if (tav::render::t_escape) tav::render::Escape(assertion);
  std::fprintf(stderr, "%s: %s:%u: %s%sAssertion `%s' failed.\n", program_invocation_short_name, file, line,
               function ? function : "", function ? ": " : "", assertion);
  std::fflush(stderr);
  std::abort();
}

namespace tav::render {

// ---------------------------------------------------------------------------
// Values across the boundary

namespace {

// A number's text as the program sees it: a base-10 integer in the 64-bit
// range as that integer, anything else as a 64-bit float (libjq keeps every
// number as a float).
double NumberValue(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  int64_t i = 0;
  auto ir = std::from_chars(begin, end, i);
  if (ir.ec == std::errc() && ir.ptr == end) return static_cast<double>(i);
  double d = 0;
  auto dr = std::from_chars(begin, end, d);
  if (dr.ec == std::errc::result_out_of_range) {
    bool negative = !text.empty() && text[0] == '-';
    size_t e = text.find_first_of("eE");
    bool tiny = e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return d;
}

jv ScalarToJV(const json::Node& v) {
  switch (v.kind()) {
    case json::Node::Kind::kBool: return jv_bool(v.BoolValue() ? 1 : 0);
    case json::Node::Kind::kNumber: return jv_number(NumberValue(v.Text()));
    case json::Node::Kind::kString: {
      const std::string& s = v.Text();
      return jv_string_sized(s.data(), static_cast<int>(std::min<size_t>(s.size(), INT32_MAX)));
    }
    default: return jv_null();
  }
}

// The library's value of a tree, with an explicit stack of open arrays and
// objects: no native recursion.
jv ToJV(const json::Node& root) {
  struct open {
    const json::Node* node;
    jv value;
    size_t next;
  };
  auto start = [](const json::Node& n) {
    return open{&n, n.is_array() ? jv_array_sized(static_cast<int>(n.members().size())) : jv_object(), 0};
  };
  if (!root.is_array() && !root.is_object()) return ScalarToJV(root);
  std::vector<open> stack{start(root)};
  // Adds a converted value to the container on top, as the member it was
  // opened for.
  auto add = [&](jv item) {
    open& top = stack.back();
    if (top.node->is_array()) {
      top.value = jv_array_append(top.value, item);
      return;
    }
    const std::string& key = top.node->members()[top.next - 1].first;
    jv k = jv_string_sized(key.data(), static_cast<int>(std::min<size_t>(key.size(), INT32_MAX)));
    top.value = jv_object_set(top.value, k, item);
  };
  while (true) {
    open& top = stack.back();
    const auto& members = top.node->members();
    if (top.next == members.size()) {
      jv done = top.value;
      stack.pop_back();
      if (stack.empty()) return done;
      add(done);
      continue;
    }
    const json::Node& item = members[top.next++].second;
    if (item.is_array() || item.is_object()) {
      stack.push_back(start(item));
    } else {
      add(ScalarToJV(item));
    }
  }
}

// A scalar the library gave; v is borrowed.
base::Error ScalarFromJV(jv v, json::Node& out) {
  switch (jv_get_kind(v)) {
    case JV_KIND_NULL: out = json::Node::Null(); return {};
    case JV_KIND_TRUE: out = json::Node::Bool(true); return {};
    case JV_KIND_FALSE: out = json::Node::Bool(false); return {};
    case JV_KIND_NUMBER: {
      double d = jv_number_value(v);
      // As jq prints them: NaN as null, the infinities as the largest floats.
      if (std::isnan(d)) {
        out = json::Node::Null();
      } else if (std::isinf(d)) {
        out = json::Node::Number(
            FormatJSONFloat(d > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max()));
      } else {
        out = json::Node::Number(FormatJSONFloat(d));
      }
      return {};
    }
    case JV_KIND_STRING: {
      int len = jv_string_length_bytes(jv_copy(v));
      out = json::Node::String(std::string(jv_string_value(v), static_cast<size_t>(len)));
      return {};
    }
    default: return base::Error::New("invalid value");
  }
}

// Converts a value the library gave; v is borrowed, not consumed. An explicit
// stack of open arrays and objects: no native recursion. Values nested deeper
// than kMaxJSONDepth are refused.
base::Error FromJV(jv v, json::Node& out) {
  struct open {
    jv value;  // owned, except the root's
    bool owned;
    bool array;
    int next;    // arrays: the next index; objects: the next iterator
    int length;  // arrays
    std::vector<json::Node> items;
    std::vector<json::Node::Member> members;
    std::string name;  // objects: the member being converted
  };
  std::vector<open> stack;
  std::optional<json::Node> done;  // the value just converted
  // Converts value (owned or borrowed) at the depth of the stack: a scalar
  // into done, a container opened.
  auto visit = [&](jv value, bool owned) -> base::Error {
    if (stack.size() > static_cast<size_t>(kMaxJSONDepth)) {
      if (owned) jv_free(value);
      return base::Error::New("value nested too deeply");
    }
    jv_kind kind = jv_get_kind(value);
    if (kind == JV_KIND_ARRAY) {
      stack.push_back(open{value, owned, true, 0, jv_array_length(jv_copy(value)), {}, {}, {}});
      stack.back().items.reserve(static_cast<size_t>(stack.back().length));
      return {};
    }
    if (kind == JV_KIND_OBJECT) {
      stack.push_back(open{value, owned, false, jv_object_iter(value), 0, {}, {}, {}});
      return {};
    }
    json::Node n;
    base::Error err = ScalarFromJV(value, n);
    if (owned) jv_free(value);
    if (err) return err;
    done = std::move(n);
    return {};
  };
  auto fail = [&](base::Error err) {
    for (open& o : stack) {
      if (o.owned) jv_free(o.value);
    }
    return err;
  };
  if (base::Error err = visit(v, false)) return err;
  while (!stack.empty()) {
    if (done) {
      open& top = stack.back();
      if (top.array) {
        top.items.push_back(std::move(*done));
      } else {
        top.members.emplace_back(std::move(top.name), std::move(*done));
      }
      done.reset();
    }
    open& top = stack.back();
    if (top.array && top.next < top.length) {
      jv item = jv_array_get(jv_copy(top.value), top.next++);
      if (base::Error err = visit(item, true)) return fail(err);
      continue;
    }
    if (!top.array && jv_object_iter_valid(top.value, top.next)) {
      jv key = jv_object_iter_key(top.value, top.next);
      jv value = jv_object_iter_value(top.value, top.next);
      top.next = jv_object_iter_next(top.value, top.next);
      top.name.assign(jv_string_value(key), static_cast<size_t>(jv_string_length_bytes(jv_copy(key))));
      jv_free(key);
      if (base::Error err = visit(value, true)) return fail(err);
      continue;
    }
    json::Node closed =
        top.array ? json::Node::Array(std::move(top.items)) : json::Node::Object(std::move(top.members));
    if (top.owned) jv_free(top.value);
    stack.pop_back();
    done = std::move(closed);
  }
  out = std::move(*done);
  return {};
}

// The text of an error or halt value: a string as it is, anything else as
// JSON. v is borrowed.
std::string MessageText(jv v, bool* was_string) {
  if (jv_get_kind(v) == JV_KIND_STRING) {
    if (was_string) *was_string = true;
    return std::string(jv_string_value(v), static_cast<size_t>(jv_string_length_bytes(jv_copy(v))));
  }
  if (was_string) *was_string = false;
  json::Node value;
  if (FromJV(v, value)) return "(unprintable value)";
  return EncodeJSON(value, false);
}

void ErrorCallback(void* data, jv msg) {
  Disarm disarm;
  try {
    static_cast<JQProgram*>(data)->OnMessage(MessageText(msg, nullptr));
  } catch (...) {
  }
  jv_free(msg);
}

// The program reads no further inputs (`input`, `inputs`).
jv NoInput(jq_state*, void*) { return jv_invalid(); }

void DebugCallback(void* data, jv msg) {
  Disarm disarm;
  try {
    json::Node value;
    if (!FromJV(msg, value)) static_cast<JQProgram*>(data)->OnDebug(value);
  } catch (...) {
  }
  jv_free(msg);
}

// ---------------------------------------------------------------------------
// The guarding definitions
//
// They come first, on the expression's own line (so line numbers in messages
// stay right), and they make a module directive a syntax error, so nothing
// can be imported or included. They:
// - shadow `env` and bind `$ENV` to an empty object;
// - send `stderr` through the debug callback, tagged, so it reaches the
//   redacting writer;
// - replace the string search of libjq 1.6, which never ends for an empty
//   needle, by one that answers no positions;
// - replace the global regular-expression matching, which repeats empty
//   matches and crashes on an empty match before a non-ASCII character, by
//   one that drops the repeats and, on non-ASCII input, skips empty matches;
//   the functions built on it (match, capture, scan, splits, split/2, sub,
//   gsub) are defined again on top of it, and sub/gsub no longer recurse
//   endlessly on empty matches;
// - make the captured originals unreachable.
constexpr const char* kStderrTag = "\001tav:stderr";

const char* const kPrelude[] = {
    "def env: {};",
    "def stderr: [\"\\u0001tav:stderr\", .] | debug | .[1];",
    "def _tav_si($i): _strindices($i);",
    "def _strindices($i): if $i == \"\" then [] else _tav_si($i) end;",
    "def indices($i): if type == \"array\" and ($i|type) == \"array\" then .[$i]"
    " elif type == \"array\" then .[[$i]]"
    " elif type == \"string\" and ($i|type) == \"string\" then _strindices($i)"
    " else .[$i] end;",
    "def index($i): indices($i) | .[0];",
    "def rindex($i): indices($i) | .[-1:][0];",
    "def _tav_mi($re; $mode; $test): _match_impl($re; $mode; $test);",
    "def _tav_dedup: reduce .[] as $m ({o: [], e: -1, z: false};"
    " if $m.offset < .e or ($m.length == 0 and .z and $m.offset == .e) then ."
    " else .o += [$m] | .e = $m.offset + $m.length | .z = ($m.length == 0) end) | .o;",
    "def _match_impl($re; $mode; $test): if $test then _tav_mi($re; $mode; true)"
    " elif type == \"string\" and ($mode|type) == \"string\" and ($mode|explode|any(. == 103)) then"
    " (if (explode|any(. > 127)) then _tav_mi($re; $mode + \"n\"; false) else _tav_mi($re; $mode; false) | _tav_dedup "
    "end)"
    " else _tav_mi($re; $mode; false) end;",
    "def match(re; mode): _match_impl(re; mode; false) | .[];",
    "def match($val): ($val|type) as $vt | if $vt == \"string\" then match($val; null)"
    " elif $vt == \"array\" and ($val|length) > 1 then match($val[0]; $val[1])"
    " elif $vt == \"array\" and ($val|length) > 0 then match($val[0]; null)"
    " else error($vt + \" not a string or array\") end;",
    "def capture(re; mods): match(re; mods)"
    " | reduce (.captures | .[] | select(.name != null) | {(.name): .string}) as $pair ({}; . + $pair);",
    "def capture($val): ($val|type) as $vt | if $vt == \"string\" then capture($val; null)"
    " elif $vt == \"array\" and ($val|length) > 1 then capture($val[0]; $val[1])"
    " elif $vt == \"array\" and ($val|length) > 0 then capture($val[0]; null)"
    " else error($vt + \" not a string or array\") end;",
    "def scan(re): match(re; \"g\") | if (.captures|length > 0) then [.captures | .[] | .string] else .string end;",
    "def splits($re; flags): . as $s | [match($re; \"g\" + flags) | (.offset, .offset + .length)]"
    " | [0] + . + [$s|length] | _nwise(2) | $s[.[0]:.[1]];",
    "def splits($re): splits($re; null);",
    "def split($re; flags): [splits($re; flags)];",
    "def sub($re; str; $flags): . as $in"
    " | (reduce match($re; $flags) as $edit ({result: [], previous: 0};"
    " $in[.previous: ($edit | .offset)] as $gap"
    " | [reduce ($edit | .captures | .[] | select(.name != null) | {(.name): .string}) as $pair ({}; . + $pair)"
    " | str] as $inserts"
    " | reduce range(0; $inserts|length) as $ix (.; .result[$ix] += $gap + $inserts[$ix])"
    " | .previous = ($edit | .offset + .length))"
    " | .result[] + $in[.previous:]) // $in;",
    "def sub($re; str): sub($re; str; \"\");",
    "def gsub($re; str; $flags): sub($re; str; $flags + \"g\");",
    "def gsub($re; str): sub($re; str; \"g\");",
    "def _tav_si($i): error(\"_tav_si/1 is not defined\");",
    "def _tav_mi($re; $mode; $test): error(\"_tav_mi/3 is not defined\");",
    "{} as $ENV |",
};

std::string Prelude() {
  std::string out;
  for (const char* part : kPrelude) {
    out += part;
    out.push_back(' ');
  }
  return out;
}

// Whether the expression begins with a module directive (after blanks and
// comments).
bool StartsWithDirective(std::string_view expr) {
  size_t i = 0;
  for (;;) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t' || expr[i] == '\n' || expr[i] == '\r')) ++i;
    if (i < expr.size() && expr[i] == '#') {
      while (i < expr.size() && expr[i] != '\n') ++i;
      continue;
    }
    break;
  }
  for (std::string_view word : {"import", "include", "module"}) {
    if (expr.substr(i, word.size()) == word) {
      size_t after = i + word.size();
      if (after >= expr.size()) return true;
      char c = expr[after];
      bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ident) return true;
    }
  }
  return false;
}

bool IsCompileSummary(const std::string& msg) {
  std::string_view s = msg;
  if (!base::HasPrefix(s, "jq: ")) return false;
  s.remove_prefix(4);
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return false;
  s.remove_prefix(digits);
  return s == " compile error" || s == " compile errors";
}

struct CompileCall {
  jq_state* jq;
  const char* program;
  int ok;
};

struct StartCall {
  jq_state* jq;
  jv input;
};

struct NextCall {
  jq_state* jq;
  jv result;
};

}  // namespace

// ---------------------------------------------------------------------------
// JQProgram

JQProgram::JQProgram(std::string program, std::shared_ptr<base::Writer> diag)
    : program_(std::move(program)), diag_(std::move(diag)) {}

JQProgram::~JQProgram() {
  if (jq_) jq_teardown(&jq_);
}

void JQProgram::OnMessage(std::string text) {
  if (messages_.size() < 100) messages_.push_back(std::move(text));
}

void JQProgram::OnDebug(const json::Node& value) {
  if (!diag_) return;
  const auto& items = value.Items();
  if (value.kind() == json::Node::Kind::kArray && items.size() == 2 && items[0].kind() == json::Node::Kind::kString &&
      items[0].Text() == kStderrTag) {
    // As jq 1.6 writes for stderr: the value as compact JSON, no line feed.
    (void)diag_->Write(EncodeJSON(items[1], false));
    return;
  }
  (void)diag_->Write(EncodeJSON(json::Node::Array({json::Node::String("DEBUG:"), value}), false) + "\n");
}

base::Error JQProgram::Build() {
  messages_.clear();
  if (base::Error err = platform::LoadJq()) return err;
  jq_state* jq = jq_init();
  if (!jq) return base::Error::New("cannot start the jq library");
  jq_set_error_cb(jq, &ErrorCallback, this);
  jq_set_debug_cb(jq, &DebugCallback, this);
  jq_set_nomem_handler(jq, &OnNoMemory, nullptr);
  // libjq 1.6 leaves the input callback unset: set it before anything can call it.
  jq_set_input_cb(jq, &NoInput, nullptr);
  // No library search path: modules are never looked up.
  jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
  CompileCall call{jq, program_.c_str(), 0};
  if (!Guarded(
          [](void* p) {
            auto* c = static_cast<CompileCall*>(p);
            c->ok = jq_compile(c->jq, c->program);
          },
          &call)) {
    KeepAbandoned(jq);
    return LibraryFailure();
  }
  if (!call.ok) {
    jq_teardown(&jq);
    std::vector<std::string> parts;
    for (const std::string& msg : messages_) {
      if (IsCompileSummary(msg)) continue;
      // The first line only: the library repeats the source line after it.
      std::string line = msg.substr(0, msg.find('\n'));
      line = std::string(base::TrimPrefix(line, "jq: error: "));
      line = std::string(base::TrimSpace(line));
      line = std::string(base::TrimSuffix(line, ":"));
      if (!line.empty()) parts.push_back(line);
    }
    messages_.clear();
    if (parts.empty()) return base::Error::New("the expression does not compile");
    return base::Error::New(base::Join(parts, "; "));
  }
  messages_.clear();
  jq_ = jq;
  return {};
}

void JQProgram::Abandon() {
  if (jq_) KeepAbandoned(jq_);
  jq_ = nullptr;
}

base::Result<std::shared_ptr<JQProgram>> JQProgram::Compile(const std::string& expr,
                                                            std::shared_ptr<base::Writer> diag) {
  if (expr.find('\0') != std::string::npos) return base::Error::New("the expression contains a NUL character");
  std::shared_ptr<JQProgram> program(new JQProgram(Prelude() + expr, std::move(diag)));
  std::lock_guard<std::mutex> lock(program->mu_);
  if (base::Error err = program->Build()) {
    if (StartsWithDirective(expr)) return base::Error::New("modules cannot be imported or included");
    return err;
  }
  return program;
}

base::Error JQProgram::Run(const base::Context& ctx, const json::Node& input, bool indent, base::Writer& out,
                           bool terminal) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
  if (ctx.Done()) return base::Errorf("--jq: %w", ctx.Err());
  if (!jq_) {
    if (base::Error err = Build()) return base::Errorf("--jq: %w", err);
  }
  StartCall start{jq_, ToJV(input)};
  if (!Guarded(
          [](void* p) {
            auto* c = static_cast<StartCall*>(p);
            jq_start(c->jq, c->input, 0);
          },
          &start)) {
    Abandon();
    return base::Errorf("--jq: %w", LibraryFailure());
  }
  for (;;) {
    NextCall next{jq_, jv_invalid()};
    if (!Guarded(
            [](void* p) {
              auto* c = static_cast<NextCall*>(p);
              c->result = jq_next(c->jq);
            },
            &next)) {
      Abandon();
      return base::Errorf("--jq: %w", LibraryFailure());
    }
    jv result = next.result;
    if (jv_is_valid(result)) {
      std::string text;
      if (jv_get_kind(result) == JV_KIND_STRING) {
        text = MessageText(result, nullptr);
        if (terminal) text = base::StripControlKeepLines(text);
      } else {
        json::Node value;
        if (base::Error err = FromJV(result, value)) {
          jv_free(result);
          return base::Errorf("--jq: encoding result: %w", err);
        }
        text = EncodeJSON(value, indent);
      }
      jv_free(result);
      text.push_back('\n');
      if (base::Error err = out.Write(text)) return err;
      if (ctx.Done()) return base::Errorf("--jq: %w", ctx.Err());
      continue;
    }
    if (jq_halted(jq_)) {
      jv_free(result);
      jv code = jq_get_exit_code(jq_);
      bool plain = !jv_is_valid(code);
      jv_free(code);
      if (plain) return {};  // halt: the output ends here, successfully
      jv msg = jq_get_error_message(jq_);
      std::string text = MessageText(msg, nullptr);
      jv_free(msg);
      return base::Errorf("--jq: %w", base::Error::New("halt error: " + text));
    }
    if (jv_invalid_has_msg(jv_copy(result))) {
      jv msg = jv_invalid_get_msg(result);
      bool was_string = false;
      std::string text = MessageText(msg, &was_string);
      jv_free(msg);
      if (!was_string) text += " (not a string)";
      return base::Errorf("--jq: %w", base::Error::New(text));
    }
    jv_free(result);
    return {};
  }
}

}  // namespace tav::render
