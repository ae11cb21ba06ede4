// The proxy group: list, add, update, order and remove upstreams, and the
// proxy switch of a repository.
#include <algorithm>
#include <chrono>
#include <limits>

#include "api/backend.h"
#include "api/cloudapi/backend.h"
#include "api/paging/settings.h"
#include "base/format.h"
#include "base/seq.h"
#include "base/strings.h"
#include "cmd/proxycmd/proxycmd.h"
#include "cmdutil/args.h"
#include "cmdutil/cloud.h"
#include "cmdutil/confirm.h"
#include "cmdutil/profilehost.h"
#include "errs/errs.h"
#include "render/render.h"

namespace tav::proxycmd {

using command::Command;

namespace {

// The columns for one upstream, used by list, add and update, so a created or changed upstream
// prints the same way as a listed one. TIMEOUT renders the stored ConnectionTimeout, a count of
// seconds, through base::FormatDuration. CREDENTIALS is "-" without a username; otherwise it is
// the username, with " (password set)" appended when HasPassword. With Username "ci" and
// HasPassword true, the cell reads "ci (password set)". No column reads a password.
std::vector<render::Column<cloudapi::Proxy>> upstreamCols() {
  using P = cloudapi::Proxy;
  // TLS CHECK inverts SSLValidationDisabled, so the column reads "on" when the server does check
  // the certificate.
  return {
      {"ID", [](const P& p) { return p.ID; }},
      {"URL", [](const P& p) { return p.URL; }},
      {"ACTIVE", [](const P& p) { return std::string(p.Active ? "true" : "false"); }},
      {"TLS CHECK", [](const P& p) { return std::string(p.SSLValidationDisabled ? "off" : "on"); }},
      {"TIMEOUT", [](const P& p) { return base::FormatDuration(std::chrono::seconds(p.ConnectionTimeout)); }},
      {"CREDENTIALS",
       [](const P& p) {
         if (p.Username.empty()) return std::string("-");
         return p.HasPassword ? p.Username + " (password set)" : p.Username;
       }},
  };
}

// The flags shared by add and update.
struct upstreamFlags {
  // Defaults match the flag defaults set in add(). The add command copies tlsCheck, priv and
  // username whether or not they were given, while update takes only the flags that Changed
  // reports.
  bool active = true;
  bool tlsCheck = true;
  bool priv = false;
  bool passwordStdin = false;
  // Zero is only the unset value. A given --timeout goes through timeoutSeconds, so --timeout=0s
  // is a usage error rather than "no timeout".
  base::Duration timeout{0};
  std::string username;

  // Binds each field to its flag on cmd, so this object must outlive parsing; add and update both
  // hold it in a shared_ptr that their Run lambda also captures.
  void add(Command& cmd) {
    auto& fs = cmd.Flags();
    fs.BoolVar(&active, "active", true, "Use the upstream (false keeps it but skips it)");
    fs.BoolVar(&tlsCheck, "tls-check", true, "Check the upstream's certificate");
    fs.BoolVar(&priv, "private", false, "The upstream needs credentials (--username, --password-stdin)");
    fs.DurationVar(&timeout, "timeout", base::Duration(0), "Connection timeout, whole seconds, such as 30s");
    fs.StringVar(&username, "username", "", "Username for the upstream");
    fs.BoolVar(&passwordStdin, "password-stdin", false, "Read the upstream's password from the first line of stdin");
  }
};

// Every subcommand calls this before any confirmation, so a failure here stops it before anything
// is asked.
base::Result<std::shared_ptr<cloudapi::ProxyBackend>> backend(cmdutil::Factory& f, Command& c) {
  return cmdutil::CloudCapability<cloudapi::ProxyBackend>(f, c);
}

// Why a change of the upstreams is confirmed, and how.
std::string supplyChainHelp() {
  // Used as the end of the Long help of add, update and order; remove and clear call
  // ConfirmationHelp directly, without this supply-chain reason.
  return cmdutil::ConfirmationHelp("changes nothing",
                                   "An upstream decides what the repository serves: a package it does not hold is "
                                   "fetched from the upstreams in their order. Adding or changing one changes your "
                                   "supply chain, so");
}

std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list <repo>";
  cmd->Short = "List the upstreams of a repository, first tried first";
  cmd->Long = "List the upstreams of a repository in the order they are tried. A password is never shown.";
  cmd->Args = cmdutil::ExactArgs(1);
  // The renderer is resolved before the backend, so an output setting it rejects fails first.
  // Collect drains every page of ListProxies, requested as full pages, into one vector before
  // anything prints; if any page fails, none of the rows are printed.
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto proxies = backend(*f, c);
    if (!proxies.ok()) return proxies.error();
    auto rows = base::Collect((*proxies)->ListProxies(c.Context(), args[0], paging::FullPages()));
    if (!rows.ok()) return rows.error();
    return render::Print(c.Context(), *r, *rows, upstreamCols());
  };
  return cmd;
}

std::unique_ptr<Command> newAdd(const std::shared_ptr<cmdutil::Factory>& f) {
  // url and up live in shared_ptrs because the flags write through raw pointers into them, and the
  // Run lambda, which outlives this function, reads them after parsing.
  auto url = std::make_shared<std::string>();
  auto up = std::make_shared<upstreamFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "add <repo>";
  cmd->Short = "Add an upstream to a proxy repository";
  cmd->Long = "Add an upstream (--url) to a repository; it is tried after the others.\n\n" + supplyChainHelp();
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().StringVar(url.get(), "url", "", "The upstream registry (required)");
  up->add(*cmd);
  cmd->Run = [f, url, up](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    // Checked in Run rather than as a required flag, so a URL of only blanks is refused too; the
    // untrimmed text is what gets sent.
    if (base::TrimSpace(*url).empty()) return errs::Usagef("--url is required");
    cloudapi::ProxyCreate create;
    create.URL = *url;
    // Active is assigned only when --active=false was given explicitly; otherwise create keeps
    // ProxyCreate's own default for it.
    if (c.Changed("active") && !up->active) create.Active = false;
    create.SSLValidationDisabled = !up->tlsCheck;
    create.Private = up->priv;
    create.Username = up->username;
    // Without --timeout, the request keeps ProxyCreate's own ConnectionTimeout. With it, 30s
    // becomes 30, while 1500ms or 2h stops here with a usage error before anything is resolved or
    // asked.
    if (c.Changed("timeout")) {
      auto seconds = timeoutSeconds(up->timeout);
      if (!seconds.ok()) return seconds.error();
      create.ConnectionTimeout = *seconds;
    }
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto proxies = backend(*f, c);
    if (!proxies.ok()) return proxies.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    // The confirmation comes after the backend and the profile's host are resolved, so the
    // question names the host the upstream will be added on.
    if (base::Error err = f->Confirm(
            base::Sprintf("Add %s as an upstream of %q on %s? The repository will serve what it fetches from "
                          "there.",
                          *url, repo, *host))) {
      return err;
    }
    // The password is read only after the confirmation is accepted, so a declined or failed
    // confirmation never consumes stdin.
    if (up->passwordStdin) {
      auto password = readPassword(c.Context(), *f->IOStreams());
      if (!password.ok()) return password.error();
      create.Password = *password;
    }
    auto created = (*proxies)->CreateProxy(c.Context(), repo, create);
    if (!created.ok()) return created.error();
    // The server's answer, not the request, is printed, so the row shows the ID and the values the
    // server stored.
    return render::PrintItem(c.Context(), *r, *created, upstreamCols());
  };
  return cmd;
}

std::unique_ptr<Command> newUpdate(const std::shared_ptr<cmdutil::Factory>& f) {
  auto up = std::make_shared<upstreamFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "update <repo> <id>";
  cmd->Short = "Change an upstream of a proxy repository";
  cmd->Long = std::string(
                  "Change an upstream; only the flags given change. The URL of an upstream cannot change:\n"
                  "remove it and add another.\n\n") +
              supplyChainHelp();
  cmd->Args = cmdutil::ExactArgs(2);
  up->add(*cmd);
  cmd->Run = [f, up](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    const std::string& id = args[1];
    cloudapi::ProxyUpdate update;
    // any records whether at least one field of update was set. A password alone is allowed
    // through the passwordStdin test below, so `update <repo> <id> --password-stdin` replaces only
    // the password.
    bool any = false;
    // Each of these lines uses the comma operator, so both the assignment and any = true happen
    // under the if; a flag not given leaves its update field untouched.
    if (c.Changed("active")) update.Active = up->active, any = true;
    if (c.Changed("tls-check")) update.SSLValidationDisabled = !up->tlsCheck, any = true;
    if (c.Changed("private")) update.Private = up->priv, any = true;
    if (c.Changed("username")) update.Username = up->username, any = true;
    if (c.Changed("timeout")) {
      auto seconds = timeoutSeconds(up->timeout);
      if (!seconds.ok()) return seconds.error();
      update.ConnectionTimeout = *seconds;
      any = true;
    }
    if (!any && !up->passwordStdin) {
      return errs::Usagef(
          "nothing to change; pass --active, --tls-check, --private, --timeout, --username or "
          "--password-stdin");
    }
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto proxies = backend(*f, c);
    if (!proxies.ok()) return proxies.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    if (base::Error err = f->Confirm(base::Sprintf("Change the upstream %s of %q on %s?", id, repo, *host))) {
      return err;
    }
    // As in add, stdin is read only after the confirmation has been accepted.
    if (up->passwordStdin) {
      auto password = readPassword(c.Context(), *f->IOStreams());
      if (!password.ok()) return password.error();
      update.Password = *password;
    }
    // The result is the upstream as the server holds it after the change, printed with the same
    // columns as list.
    auto updated = (*proxies)->UpdateProxy(c.Context(), repo, id, update);
    if (!updated.ok()) return updated.error();
    return render::PrintItem(c.Context(), *r, *updated, upstreamCols());
  };
  return cmd;
}

std::unique_ptr<Command> newOrder(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "order <repo> <id>...";
  cmd->Short = "Set the order the upstreams are tried in";
  cmd->Long = std::string(
                  "Set the order the upstreams are tried in: name every upstream id of the repository,\n"
                  "first tried first.\n\n") +
              supplyChainHelp();
  // MinimumArgs(2) requires the repo and at least one id. This command does not list the upstreams
  // to check that every one is named; SetProxyPriorities receives the ids as given.
  cmd->Args = cmdutil::MinimumArgs(2);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    // ids keeps the order given: `order <repo> 7 3 9` sends 7, 3, 9, and 7 is tried first.
    std::vector<std::string> ids(args.begin() + 1, args.end());
    auto proxies = backend(*f, c);
    if (!proxies.ok()) return proxies.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    if (base::Error err = f->Confirm(
            base::Sprintf("Try the upstreams of %q on %s in this order: %s?", repo, *host, base::Join(ids, ", ")))) {
      return err;
    }
    if (base::Error err = (*proxies)->SetProxyPriorities(c.Context(), repo, ids)) return err;
    // No renderer is used here: the outcome is a sentence on stderr, with the count cast to
    // int64_t for %d, so three ids print "Set the order of the 3 upstreams of ...".
    return f->IOStreams()->ErrOut->Write(
        base::Sprintf("Set the order of the %d upstreams of %q.\n", static_cast<int64_t>(ids.size()), repo));
  };
  return cmd;
}

std::unique_ptr<Command> newRemove(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "remove <repo> <id>";
  cmd->Short = "Remove an upstream from a proxy repository";
  cmd->Long = "Remove an upstream from a repository; the repository no longer fetches from it.\n\n" +
              cmdutil::ConfirmationHelp("removes nothing");
  cmd->Args = cmdutil::ExactArgs(2);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    const std::string& id = args[1];
    auto proxies = backend(*f, c);
    if (!proxies.ok()) return proxies.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    if (base::Error err = f->Confirm(base::Sprintf("Remove the upstream %s of %q on %s?", id, repo, *host))) {
      return err;
    }
    if (base::Error err = (*proxies)->DeleteProxy(c.Context(), repo, id)) return err;
    // Like order, the switches and clear, remove reports on stderr rather than through a renderer,
    // so nothing is written to stdout.
    return f->IOStreams()->ErrOut->Write(base::Sprintf("Removed the upstream %s.\n", base::StripControl(id)));
  };
  return cmd;
}

// proxy settings and cache settings.
std::unique_ptr<Command> newSwitch(const std::shared_ptr<cmdutil::Factory>& f, bool cache) {
  // Both variants share Use "settings <repo>" and differ only in their help and in the backend
  // call chosen by cache. They sit in different groups (proxy and cache), so the names do not
  // clash.
  auto enabled = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>();
  cmd->Use = "settings <repo>";
  if (cache) {
    cmd->Short = "Turn the cache of a proxy repository on or off";
    cmd->Long = "Keep what the upstreams served (--enabled=true) or fetch it every time (--enabled=false).";
    cmd->Flags().BoolVar(enabled.get(), "enabled", false, "Keep what the upstreams served");
  } else {
    cmd->Short = "Turn the proxy of a repository on or off";
    cmd->Long = "Turn the proxy of a repository on (--enabled=true) or off (--enabled=false). The upstreams are kept.";
    cmd->Flags().BoolVar(enabled.get(), "enabled", false, "Fetch from the upstreams (true) or not (false)");
  }
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f, enabled, cache](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    // --enabled defaults to false, so without this check a bare call would switch the feature off;
    // an explicit value is required. Unlike add, update, order, remove and clear, no confirmation
    // is asked.
    if (!c.Changed("enabled")) return errs::Usagef("nothing to change; pass --enabled=true or --enabled=false");
    auto proxies = backend(*f, c);
    if (!proxies.ok()) return proxies.error();
    base::Error err = cache ? (*proxies)->SetCacheEnabled(c.Context(), repo, *enabled)
                            : (*proxies)->SetProxyEnabled(c.Context(), repo, *enabled);
    if (err) return err;
    return f->IOStreams()->ErrOut->Write(base::Sprintf(
        cache ? "Turned the cache of %q %s.\n" : "Turned the proxy of %q %s.\n", repo, *enabled ? "on" : "off"));
  };
  return cmd;
}

std::unique_ptr<Command> newClear(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "clear <repo>";
  cmd->Short = "Empty the cache of a proxy repository";
  cmd->Long =
      "Empty the cache of a proxy repository. What is gone is fetched from the upstreams again\n"
      "when asked for; the server clears the cache in the background.\n"
      "\n" +
      cmdutil::ConfirmationHelp("clears nothing");
  cmd->Args = cmdutil::ExactArgs(1);
  // ClearCache returning no error is reported as the start of the clearing, not its end, matching
  // the Long text about the background work.
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    auto proxies = backend(*f, c);
    if (!proxies.ok()) return proxies.error();
    auto host = cmdutil::ProfileHost(*f);
    if (!host.ok()) return host.error();
    if (base::Error err = f->Confirm(base::Sprintf("Empty the cache of %q on %s?", repo, *host))) return err;
    if (base::Error err = (*proxies)->ClearCache(c.Context(), repo)) return err;
    return f->IOStreams()->ErrOut->Write(
        base::Sprintf("Clearing the cache of %q; the server finishes it in the background.\n", repo));
  };
  return cmd;
}

}  // namespace

// The proxy group has six subcommands; the cache switch and clear belong to NewCache, which reuses
// newSwitch with cache set.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newList(factory));
  subs.push_back(newAdd(factory));
  subs.push_back(newUpdate(factory));
  subs.push_back(newOrder(factory));
  subs.push_back(newRemove(factory));
  subs.push_back(newSwitch(factory, false));
  return cmdutil::Group("proxy", "Manage the upstreams of a proxy repository (Tavrin Cloud)", std::move(subs));
}

std::unique_ptr<Command> NewCache(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newSwitch(factory, true));
  subs.push_back(newClear(factory));
  return cmdutil::Group("cache", "Manage the cache of a proxy repository (Tavrin Cloud)", std::move(subs));
}

}  // namespace tav::proxycmd
