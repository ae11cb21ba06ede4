// Package-private parts of the MCP server: the tool record, the protocol
// state, the shared tool frame and the write gate. Only this package's
// sources include it (its messages are json::Node trees, which stay out of
// the public headers).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/node.h"

#include "api/backend.h"
#include "api/paging/paging.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/seq.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "mcpserver/mcpserver.h"

namespace tav::mcpserver {

using json = ::tav::json::Node;

// --- argument rules ------------------------------------------------------------

enum class argKind : int { argName, argCoordinate, argPath, argText, argKeyword, argUUID, argURL, argBlock };

struct argRule {
  argKind kind = argKind::argText;
  std::size_t max = 0;
};

const std::map<std::string, argRule, std::less<>>& argRules();

// No error, or the usage error "invalid argument %s: %s".
base::Error checkArg(std::string_view name, std::string_view value, const argRule& rule);
base::Error checkURL(std::string_view value, const std::function<base::Error(std::string_view)>& refuse);
bool hasPercentEscape(std::string_view value);

// --- tools ------------------------------------------------------------------------

// One member of a tool's input.
struct ArgSpec {
  std::string name;
  std::string type;  // "string", "integer" or "boolean"
  bool required = false;
  std::string description;  // empty: the shared description of the name
  // A member of a record embedded in the input (the retention rules): the
  // argument rules do not apply to it.
  bool embedded = false;
};

struct stringArg {
  std::size_t index = 0;
  std::string name;
  argRule rule;
};

// The handler of a tool: the decoded, checked arguments to the result.
using Handler = std::function<base::Result<json>(const base::Context&, const json& args)>;

struct Annotations {
  bool readOnly = true;
  std::optional<bool> destructive;
  bool idempotent = false;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Annotations annotations;
  std::vector<ArgSpec> args;
  json outputSchema;
  Handler handler;

  // Filled by addTool.
  json inputSchema;
  std::vector<stringArg> stringArgs;
  std::function<std::string(std::string_view)> redact;
  std::function<base::Time()> now;
};

// A tool's work as a named function: the services, the call's context and
// its checked arguments to the result. handlerOf binds it to deps.
using ToolFunc = base::Result<json> (*)(const Deps& deps, const base::Context& ctx, const json& args);
Handler handlerOf(const Deps& deps, ToolFunc run);

// Makes one tool for deps; makeTools makes a list of them, in order.
using ToolMaker = Tool (*)(const Deps& deps);
std::vector<Tool> makeTools(const Deps& deps, std::initializer_list<ToolMaker> makers);

// The text arguments of a tool with their rules; a name without a rule is a
// fault of the build (std::logic_error).
std::vector<stringArg> stringArgsOf(const std::string& tool, const std::vector<ArgSpec>& args);
// The first refused text argument of a received input.
base::Error checkArgs(const std::vector<stringArg>& args, const json& input);

// Completes a tool for registration: the input schema (shared descriptions
// filled in), the text arguments and the error filter of deps.
Tool addTool(Tool tool, const Deps& deps);

// The error result text of a failed call.
struct toolError {
  std::string text;
  base::Error err;
};
toolError newToolError(const base::Error& err, const std::function<std::string(std::string_view)>& redact,
                       const base::Time& now);

// The set of secrets the tools created in this process.
class secretSet {
 public:
  void add(std::string text);
  std::string redact(std::string text) const;
  // How many secrets were added so far, and text with only the first n of
  // them replaced: a tool's result shows the secret that the same call
  // created, never one created before the call began.
  std::size_t size() const;
  std::string redactFirst(std::string text, std::size_t n) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

base::Error requireConfirm(const std::string& confirm, const std::string& target, const std::string& argument);

inline constexpr int64_t kDefaultLimit = 50;
inline constexpr int64_t kMaxLimit = 200;
base::Result<int64_t> limitOf(const json& args);
// Paging parameters of a list of at most n rows.
paging::Params pagingFor(int64_t n);

template <class T>
struct List {
  std::vector<T> items;
  bool truncated = false;
};

// Reads a lazy sequence into at most limit rows; truncated only when a row
// arrives after limit rows.
template <class T>
base::Result<List<T>> collect(const base::Seq<T>& seq, int64_t limit) {
  List<T> list;
  list.items.reserve(static_cast<std::size_t>(std::min<int64_t>(limit, 100)));
  base::Error failure;
  seq([&](const T& row, const base::Error& err) {
    if (err) {
      failure = err;
      return false;
    }
    if (static_cast<int64_t>(list.items.size()) < limit) {
      list.items.push_back(row);
      return true;
    }
    list.truncated = true;
    return false;
  });
  if (failure) return failure;
  return list;
}

// The JSON list record.
json listJSON(json items, bool truncated);

// The output schema of a list whose rows follow row.
json listSchema(json row);

// The wanted capability of the owner's backend.
template <class C>
base::Result<std::shared_ptr<C>> feature(const base::Context& ctx, const Deps& deps, const std::string& owner,
                                         const std::string& what, bool cloudOnly) {
  auto backend = deps.backend(ctx, owner);
  if (!backend.ok()) return backend.error();
  if (auto c = std::dynamic_pointer_cast<C>(*backend)) return c;
  if (cloudOnly) return errs::NotSupportedf("%s is only available on Tavrin Cloud", what);
  return errs::NotSupportedf("this server does not offer %s", what);
}

base::Result<api::RepoType> formatOf(const base::Context& ctx, api::Backend& backend, const std::string& repo,
                                     const std::string& format);

// Reading arguments that passed validation.
std::string strArg(const json& args, std::string_view name);
// An optional boolean argument: none when absent.
std::optional<bool> boolArg(const json& args, std::string_view name);
// An optional integer argument: none when absent; values beyond the int64
// range are clamped to it.
std::optional<int64_t> int64Arg(const json& args, std::string_view name);
// The same, 0 when absent.
int64_t intArg(const json& args, std::string_view name);
// An optional 32-bit integer argument: none when absent.
base::Result<std::optional<int32_t>> int32Arg(const json& args, std::string_view name);

// --- pieces the tools share (tools_common.cpp) ----------------------------------

json prop(const char* type, const char* description = nullptr);
json objectSchema(json properties, std::vector<std::string> required);
json repoSchema();
json repoDetailSchema();
json storageSchema();
json identitySchema();
json identityJSON(const Identity& id);
// An array of texts.
json stringArraySchema(const char* description = nullptr);
// A time the panel may leave out (null).
json nullableTime(const char* description = nullptr);
// The schema with a description added.
json described(json schema, const char* description);

// The result of a change: the repository and what was changed.
json changedSchema();
json changedJSON(const std::string& repo, const std::string& changed);
// The result of a change that leaves nothing to show: the repository, the
// named member (when any) and flag, true.
json doneSchema(const char* member, const char* memberDescription, const char* flag, const char* flagDescription);
json doneJSON(const std::string& repo, const char* member, const std::string& value, const char* flag);

// The arguments most tools take, with their shared descriptions.
inline ArgSpec ownerArg() { return {"owner", "string", false, ""}; }
inline ArgSpec repoArg() { return {"repo", "string", true, ""}; }
inline ArgSpec limitArg() { return {"limit", "integer", false, ""}; }
// confirm, which must repeat what.
ArgSpec confirmArg(std::string_view what);

inline constexpr const char* kCoordinatesSentence =
    "Coordinates are the natural ones of the format: maven group[:artifact[:version]], npm [@scope/]name[@version] "
    "(@scope alone: the packages of a scope), docker image[:tag] or image@sha256:digest (the image may contain /), go "
    "module/path[@version], cargo, helm, nuget, pypi and ruby name[@version].";

// The annotations of a read tool, and of a write tool.
inline Annotations readOnly() { return Annotations{true, std::nullopt, false}; }
inline Annotations writeAnnotations(bool destructive, bool idempotent) {
  return Annotations{false, destructive, idempotent};
}

// The tree of one JSON text: members in order (a repeated name keeps its
// first place and its last value), integers in the 64-bit ranges exact,
// other numbers as doubles (one too large for a double as null); null for
// text that is not JSON.
json jsonTree(std::string_view text);

// The JSON of a panel record, members as its JSON form writes them (a
// secret member carries the secret).
template <::tav::json::Writable T>
json recordJSON(const T& record) {
  std::string text;
  ::tav::json::Writer w(text);
  ::tav::json::Write(w, record);
  return jsonTree(text);
}

template <class T>
json rowsJSON(const std::vector<T>& rows) {
  json items = json::array();
  for (const T& r : rows) items.push_back(recordJSON(r));
  return items;
}

// At most n rows of a lazy sequence as a list.
template <class T>
base::Result<json> collectJSON(const base::Seq<T>& seq, int64_t n) {
  auto list = collect(seq, n);
  if (!list.ok()) return list.error();
  return listJSON(rowsJSON(list->items), list->truncated);
}

// A call whose confirmation passed: the services, its arguments, the
// repository and the value confirm repeated.
struct confirmedCall {
  const Deps& deps;
  const json& args;
  std::string repo;   // empty for a tool without one
  std::string value;  // of the confirmed argument
};
template <class C>
using confirmedRun = std::function<base::Result<json>(const base::Context&, C&, const confirmedCall&)>;

// The handler of a tool whose work is one request made once confirm repeats
// the argument named target: C is the capability of the owner's backend
// that makes it (what and cloudOnly as for feature), run makes the request.
// Nothing is sent before the confirmation passes.
template <class C>
Handler confirmThen(const Deps& deps, std::string target, std::string what, bool cloudOnly, confirmedRun<C> run) {
  return [deps, target = std::move(target), what = std::move(what), cloudOnly, run = std::move(run)](
             const base::Context& ctx, const json& args) -> base::Result<json> {
    std::string value = strArg(args, target);
    if (base::Error err = requireConfirm(strArg(args, "confirm"), value, target)) return err;
    auto c = feature<C>(ctx, deps, strArg(args, "owner"), what, cloudOnly);
    if (!c.ok()) return c.error();
    return run(ctx, **c, confirmedCall{deps, args, strArg(args, "repo"), std::move(value)});
  };
}

// The same on the owner's backend itself, which every profile has.
inline Handler confirmThen(const Deps& deps, std::string target, confirmedRun<api::Backend> run) {
  return confirmThen<api::Backend>(deps, std::move(target), "", false, std::move(run));
}

// Cuts one whole answer to n rows.
template <class T>
std::pair<std::vector<T>, bool> cut(std::vector<T> rows, int64_t n) {
  bool truncated = static_cast<int64_t>(rows.size()) > n;
  if (truncated) rows.resize(static_cast<std::size_t>(n));
  return {std::move(rows), truncated};
}

// A raw package row as a plain JSON object, its members as the panel sent
// them. A row is written by the package's authors and may be large: the
// call's cancellation is checked between members and between rows.
base::Result<json> plain(const base::Context& ctx, const api::PackageItem& item);
base::Result<json> plainAll(const base::Context& ctx, const std::vector<api::PackageItem>& items);

// The package a tool names: the owner's package backend, the repository, its
// format (read from the repository when format is empty) and the parsed
// coordinates (empty coordinates: an empty reference).
struct packageTarget {
  std::shared_ptr<api::PackageBackend> packages;
  std::string repo;
  api::RepoType format;
  api::PackageRef ref;
};
base::Result<packageTarget> resolvePackage(const base::Context& ctx, const Deps& deps, const std::string& owner,
                                           const std::string& repo, const std::string& format,
                                           const std::string& coordinates);

base::Error contentsError(const base::Context& ctx, api::Backend& backend, const std::string& repo,
                          const base::Error& err);

// --- the tools, by area ---------------------------------------------------------
//
// Each area (tools_<area>.cpp) makes every tool of its own, read and write
// alike, for deps; the tool table (tooltable.cpp) decides which of them the
// server registers and in what order. An area gives a tool only once it is
// built; a name of the table that no area gives is left out.
//
// In an area each tool is two functions named after it: the handler
// (list_webhooks: listWebhooks, a ToolFunc, or a confirmedRun under
// confirmThen) and the maker that fills the record (listWebhooksTool); the
// area function lists the makers.

std::vector<Tool> readTools(const Deps& deps);            // whoami, repositories and packages
std::vector<Tool> scanTools(const Deps& deps);            // scans
std::vector<Tool> deployTokenTools(const Deps& deps);     // deploy tokens, usage, client setup
std::vector<Tool> repoWriteTools(const Deps& deps);       // repository and package changes
std::vector<Tool> accessTokenTools(const Deps& deps);     // access tokens
std::vector<Tool> retentionTools(const Deps& deps);       // retention
std::vector<Tool> cloudTools(const Deps& deps);           // Tavrin Cloud: webhooks, proxy, cache, collaborators
std::vector<Tool> cleanupSigningTools(const Deps& deps);  // Docker cleanup, Maven signing

enum class toolClass : int { kRead, kWrite, kDestructive };

struct tableRow {
  std::string_view name;
  toolClass cls;
  std::string_view scope;  // the write gate's scope; empty for a read tool
};

// Every tool of the server in registration order.
const std::vector<tableRow>& toolTable();

// Every tool the areas make for deps, in area order.
std::vector<Tool> madeTools(const Deps& deps);

// The read tools in registration order.
std::vector<Tool> readToolsInOrder(const Deps& deps);

// --- the write gate -------------------------------------------------------------

struct writeTool {
  std::string name;
  std::string scope;
  bool destructive = false;
  std::function<Tool(const Deps&)> make;
};

// The write tools in registration order (plain writes, then destructive).
std::vector<writeTool> writeToolsFor();

// Whether a tool's catalogue row has tier X.
bool isHighImpact(std::string_view name);

// The decision of the gate for one tool, given who the credential is (none
// when asking failed).
bool permitted(const std::optional<Identity>& who, const std::string& name, const std::string& scope,
               const std::function<bool(std::string_view)>& highImpact);

class writeGate {
 public:
  writeGate(std::weak_ptr<Server::Impl> server, std::vector<writeTool> tools)
      : server_(std::move(server)), tools_(std::move(tools)) {}

  void setDeps(Deps d) { d_ = std::move(d); }
  // Brings the listed tools up to date unless the last check is fresh. The
  // credential is asked outside the lock; a call of a write tool that comes
  // during a check waits for its answer, every other request goes on.
  void sync(const base::Context& ctx, const std::string& method, const json& params);
  bool anyListed(const std::vector<std::string>& names);
  // The names of the destructive tools among the gate's tools.
  std::vector<std::string> destructiveNames() const;

  // Replaceable for tests: the high-impact test of a tool.
  std::function<bool(std::string_view)> highImpact = isHighImpact;

 private:
  std::weak_ptr<Server::Impl> server_;
  std::vector<writeTool> tools_;
  Deps d_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool checking_ = false;
  std::optional<base::Time> checked_;
  std::map<std::string, bool> listed_;
};

// --- progress of a tool call ---------------------------------------------------

// Sends notifications/progress for the tool call of ctx when its client
// asked for progress (a progressToken in the request's _meta); does
// nothing otherwise. progress grows from one report to the next; total is
// left out when absent, message when empty.
void reportProgress(const base::Context& ctx, double progress, std::optional<double> total, const std::string& message);

// --- the protocol state ------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::string name = "tavrin";
  std::string title = "Tavrin";
  std::string version;
  std::string instructions;
  std::function<std::string(std::string_view)> redact;  // the process redactor, for every message
  std::shared_ptr<secretSet> created;                   // the secrets the tools created

  mutable std::mutex toolsMu;
  std::map<std::string, Tool> tools;

  // Runs before tools/list and tools/call.
  std::function<void(const base::Context&, const std::string& method, const json& params)> middleware;

  std::atomic<bool> initialized{false};

  // The write gate of a gated server.
  std::shared_ptr<writeGate> gate;

  // Where messages go; set while serving. Every message passes redact and
  // the created secrets: all of them, or only the first shown ones (the
  // answer of a call shows the secret that the call itself created).
  static constexpr std::size_t kAllSecrets = SIZE_MAX;
  std::function<void(const json&, std::size_t shown)> send;
  void sendMessage(const json& message, std::size_t shown = kAllSecrets) {
    if (send) send(message, shown);
  }

  // The tools/call requests in flight, by the text of their id, each with
  // the cancel of its own context. A cancelled call sends no answer.
  struct inFlightCall {
    uint64_t serial = 0;
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::mutex callsMu;
  std::map<std::string, inFlightCall> calls;
  uint64_t callSerial = 0;

  std::deque<std::string> earlyCancels;  // ids cancelled before their call was seen

  // notifications/cancelled: ends the call it names, if it still runs.
  void cancelCall(const json& params);
  // Ends every call in flight without an answer.
  void cancelAll();

  void addTools(std::vector<Tool> add);
  // One change: adds and removes, then one list-changed notification.
  void changeTools(std::vector<Tool> add, const std::vector<std::string>& remove);
  std::optional<Tool> findTool(const std::string& name) const;

  // A request read from the input, reduced to what the server uses: the
  // method, the id and the members of params it reads.
  struct request {
    std::string method;
    json id;
    json params;            // an object
    std::size_t bytes = 0;  // about what it takes in memory
  };
  // One received line (none: it was longer than kMaxLineBytes), read on
  // the reading thread: what needs no state of the conversation is answered
  // at once (malformed messages, ping) or acted on (cancellations); a
  // request to answer in turn is given back.
  std::optional<request> receive(std::optional<std::string_view> line);
  // A request in its turn; tools/list and tools/call are handed to run
  // (inline when it is empty).
  void start(const base::Context& ctx, request req, const std::function<void(std::function<void()>)>& run);
  // receive, then start: one line as the reading thread and the dispatcher
  // together take it.
  void handle(const base::Context& ctx, std::string_view line, const std::function<void(std::function<void()>)>& run) {
    if (auto req = receive(line)) start(ctx, std::move(*req), run);
  }
  json dispatch(const base::Context& ctx, const std::string& method, const json& id, json params);
  // The answer of a call, and how many created secrets its answer shows.
  json callTool(const base::Context& ctx, const json& id, json params, std::size_t& shown);
  std::string encode(const json& message, std::size_t shown) const;
};

json rpcError(const json& id, int code, const std::string& message);

// New with the given write tools in place of writeToolsFor.
std::shared_ptr<Server> newServer(const std::string& version, Mode mode, Deps& deps, std::vector<writeTool> writes);

// --- access tokens (tools_accesstoken.cpp) ----------------------------------------

// The result of a created or rotated access token; the secret is added to
// deps.created first. An answer without a secret is an error and adds nothing.
base::Result<json> accessSecret(const Deps& deps, const api::AccessTokenCreated& created);

// --- retention and Docker cleanup (tools_retention.cpp) ---------------------------

// The usage error of a cadence outside the table.
base::Error badCadence(const std::string& given);

// --- scans and deploy tokens (tools_scan.cpp) ------------------------------------

// The sort entries of list_scan_findings: none for an empty sort, else the
// text itself when its property is one of the finding's and its direction
// is empty, asc or desc; otherwise a usage error naming the properties.
base::Result<std::vector<std::string>> sortOf(const std::string& sort);

}  // namespace tav::mcpserver
