/*
 * Decides which write tools a gated server lists, based on who its credential is. sync takes each
 * request's method and params. At most once per 30 seconds it asks Whoami outside the lock and
 * runs permitted for every gate tool. It then applies the difference to the server in one
 * changeTools call. A request that arrives during a check returns at once, unless it calls a gate
 * tool, which waits for the check to end.
 */
#include <chrono>

#include "mcpserver/internal.h"

namespace tav::mcpserver {

namespace {

// A check younger than this is reused; one exactly this old is repeated.
constexpr auto kRecheck = std::chrono::seconds(30);

// "repo:write" 0, "repo:manage" 1; every other scope grants no write tool.
int rank(std::string_view scope) {
  if (scope == "repo:write") return 0;
  if (scope == "repo:manage") return 1;
  return -1;
}

}  // namespace

bool permitted(const std::optional<Identity>& who, const std::string& name, const std::string& scope,
               const std::function<bool(std::string_view)>& highImpact) {
  // No identity, as after a failed Whoami, grants nothing.
  if (!who) return false;
  // Only an explicit false withholds consent. Without it, only the tools that highImpact flags are
  // refused, and that refusal holds even for a session.
  bool consent = !who->HighImpact.has_value() || *who->HighImpact;
  bool passesConsent = consent || !highImpact(name);
  if (!passesConsent) return false;
  // A session, and a browser sign-in without scopes, grant every remaining tool whatever its
  // scope.
  if (who->CredentialType == "session") return true;
  if (who->CredentialType == "browser-sign-in" && who->Scopes.empty()) return true;
  int need = rank(scope);
  if (need < 0) return false;
  for (const std::string& s : who->Scopes) {
    if (rank(s) >= need) return true;
  }
  return false;
}

void writeGate::sync(const base::Context& ctx, const std::string& method, const json& params) {
  std::unique_lock lock(mu_);
  if (checking_) {
    // Another request is asking who the credential is. A call of a write
    // tool waits for the answer, so it is neither admitted on a stale
    // listing nor refused on one; everything else goes on at once.
    bool writeCall = false;
    if (method == "tools/call" && params.is_object()) {
      auto name = params.find("name");
      if (name != params.end() && name->is_string()) {
        for (const writeTool& t : tools_) writeCall = writeCall || t.name == name->text();
      }
    }
    while (writeCall && checking_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(50));
    return;
  }
  base::Time now = d_.now();
  if (checked_ && now.Sub(*checked_) < std::chrono::duration_cast<base::Duration>(kRecheck)) return;
  // Stamped before asking, so a failed check is not repeated for 30 seconds either, and a
  // concurrent request sees checking_ instead of starting its own check.
  checked_ = now;
  checking_ = true;
  lock.unlock();

  // An error or exception from Whoami leaves who empty, which withdraws every listed write tool.
  std::optional<Identity> who;
  if (d_.Whoami) {
    try {
      auto answer = d_.Whoami(ctx);
      if (answer.ok()) who = std::move(*answer);
    } catch (...) {
      who.reset();
    }
  }

  lock.lock();
  std::vector<Tool> add;
  std::vector<std::string> remove;
  for (const writeTool& t : tools_) {
    bool ok = permitted(who, t.name, t.scope, highImpact);
    // count is tested first so operator[] never inserts here; a tool never seen counts as not
    // listed.
    bool was = listed_.count(t.name) && listed_[t.name];
    if (ok && !was) add.push_back(addTool(t.make(d_), d_));
    if (!ok && was) remove.push_back(t.name);
    listed_[t.name] = ok;
  }
  // Additions and removals go in one call, so a check announces at most one change; nothing is
  // sent when nothing changed or the server is gone.
  if (auto server = server_.lock(); server && (!add.empty() || !remove.empty())) {
    server->changeTools(std::move(add), remove);
  }
  // Cleared only after the listing changed, so a waiting write call finds the new tools.
  checking_ = false;
  lock.unlock();
  cv_.notify_all();
}

std::vector<std::string> writeGate::destructiveNames() const {
  std::vector<std::string> names;
  for (const writeTool& t : tools_) {
    if (t.destructive) names.push_back(t.name);
  }
  return names;
}

bool writeGate::anyListed(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const auto& [name, on] : listed_) {
    if (!on) continue;
    // An empty list asks whether any gate tool is listed at all.
    if (names.empty()) return true;
    for (const std::string& n : names) {
      if (n == name) return true;
    }
  }
  return false;
}

}  // namespace tav::mcpserver
