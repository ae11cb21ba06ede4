// The profile group and the commands on hosts.yml: list, use, add and remove
// (the doctor is in doctor.cpp).
#include "base/format.h"
#include "base/strings.h"
#include "cmd/profilecmd/doctor.h"
#include "cmd/profilecmd/profilecmd.h"
#include "cmdutil/args.h"
#include "config/config.h"
#include "errs/errs.h"
#include "hostinfo/hostinfo.h"
#include "json/fields.h"
#include "render/render.h"
#include "secrets/store.h"

namespace tav::profilecmd {

using command::Command;

namespace {

// One row of `profile list`: the stored values, nothing derived.
struct item {
  std::string Host;
  bool Current = false;
  std::string Product, APIURL, RegistryURL, WebURL;
  // Kept optional so the table can tell an unset owner ("-") from one stored empty ("(none)").
  std::optional<std::string> Owner;
};

// Names each field of item under its JSON key for the visitor v, in the same order as the table
// columns.
template <class V, class R>
requires json::RecordOf<R, item>
void Fields(V& v, R& i) {
  v("host", i.Host);
  v("current", i.Current);
  v("product", i.Product);
  v("apiUrl", i.APIURL);
  v("registryUrl", i.RegistryURL);
  v("webUrl", i.WebURL);
  v("owner", i.Owner);
}

base::Result<config::Hosts> loadHosts(cmdutil::Factory& f) {
  auto store = f.Store();
  if (!store.ok()) return store.error();
  return store->LoadHosts();
}

// Normalizes current_host through hostinfo::Parse to the same key form hostKey gives, so it
// compares equal to a hosts.yml key; an empty or unparsable value gives an empty key, so no row is
// marked current and remove leaves config alone.
std::string currentKey(const config::Config& cfg) {
  if (cfg.CurrentHost.empty()) return {};
  auto t = hostinfo::Parse(cfg.CurrentHost);
  if (!t.ok()) return {};
  return t->Host();
}

std::vector<std::string> sortedKeys(const config::Hosts& hosts) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : hosts) keys.push_back(k);  // std::map: byte order already
  return keys;
}

// Used only in error texts, so that a wrong host argument shows the keys it could have been.
std::string listOrNone(const config::Hosts& hosts) {
  auto keys = sortedKeys(hosts);
  return keys.empty() ? "none" : base::Join(keys, ", ");
}

// Turns any accepted host argument (with or without a scheme) into the key hosts.yml is indexed
// by; a parse failure becomes a usage error that wraps the cause.
base::Result<std::string> hostKey(const std::string& arg) {
  auto t = hostinfo::Parse(arg);
  if (!t.ok()) return errs::Usagef("host: %w", t.error());
  return t->Host();
}

std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list";
  cmd->Short = "List the stored profiles";
  cmd->Args = cmdutil::NoArgs();
  // The renderer, store, config and hosts are all obtained before anything is printed, so a
  // failure prints no partial table; rows follow the std::map key order.
  cmd->Run = [f](Command& c, const std::vector<std::string>&) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto store = f->Store();
    if (!store.ok()) return store.error();
    auto cfg = store->LoadConfig();
    if (!cfg.ok()) return cfg.error();
    auto hosts = store->LoadHosts();
    if (!hosts.ok()) return hosts.error();
    std::string current = currentKey(*cfg);
    std::vector<item> rows;
    for (const auto& [key, p] : *hosts) {
      rows.push_back({key, key == current, p.Product, p.APIURL, p.RegistryURL, p.WebURL, p.Owner});
    }
    std::vector<render::Column<item>> cols = {
        {"CURRENT", [](const item& i) { return std::string(i.Current ? "*" : ""); }},
        {"HOST", [](const item& i) { return i.Host; }},
        {"PRODUCT", [](const item& i) { return i.Product; }},
        {"API URL", [](const item& i) { return i.APIURL; }},
        {"REGISTRY URL", [](const item& i) { return i.RegistryURL; }},
        {"WEB URL", [](const item& i) { return i.WebURL; }},
        {"OWNER",
         [](const item& i) {
           return !i.Owner ? std::string("-") : i.Owner->empty() ? std::string("(none)") : *i.Owner;
         }},
    };
    return render::Print(c.Context(), *r, rows, cols);
  };
  return cmd;
}

std::unique_ptr<Command> newUse(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "use <host>";
  cmd->Short = "Make a stored profile the current one";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command&, const std::vector<std::string>& args) -> base::Error {
    auto key = hostKey(args[0]);
    if (!key.ok()) return key.error();
    auto hosts = loadHosts(*f);
    if (!hosts.ok()) return hosts.error();
    // Checked before current_host is touched, so current_host can only be set to a key that exists
    // in hosts.yml.
    if (!hosts->count(*key)) {
      return errs::Usagef("there is no profile for %s; stored profiles: %s; add one with 'tav profile add %s'", *key,
                          listOrNone(*hosts), *key);
    }
    auto store = f->Store();
    if (!store.ok()) return store.error();
    return store->UpdateConfig([&](config::Config& cfg) -> base::Result<bool> {
      // Returning false tells UpdateConfig that nothing changed, so an already current host is not
      // written again.
      if (cfg.CurrentHost == *key) return false;
      cfg.CurrentHost = *key;
      return true;
    });
  };
  return cmd;
}

// Deletes the removed profile's stored credential, so that no secret is left
// without an owner. A failure is a warning that says where it still is.
void deleteCredential(cmdutil::Factory& f, const base::Context& ctx, const std::string& key) {
  auto ios = f.IOStreams();
  auto store = f.Secrets();
  if (!store.ok()) {
    (void)ios->ErrOut->Write(base::Sprintf(
        "warning: the stored credential of %s, if any, was not deleted (%s); it is still in the OS keyring or the "
        "plain credentials file\n",
        key, base::StripControl(store.error().Message())));
    return;
  }
  // Asked before Delete, because after a failed delete the warning must still say which store
  // holds the secret.
  bool in_file = (*store)->InFile(key);
  base::Error err = (*store)->Delete(ctx, key);
  // No stored credential (ErrNotFound) is a normal case for a profile, not a warning.
  if (!err || base::Is(err, secrets::ErrNotFound)) return;
  std::string where = in_file ? "the plain file " + (*store)->FilePath() : "the OS keyring";
  (void)ios->ErrOut->Write(base::Sprintf(
      "warning: the profile was removed, but its stored credential could not be deleted (%s); it is still in %s\n",
      base::StripControl(err.Message()), where));
}

std::unique_ptr<Command> newRemove(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "remove <host>";
  cmd->Short = "Delete a stored profile";
  cmd->Long =
      "Delete a stored profile. Its stored credential (in the OS keyring or the plain\n"
      "credentials file) is deleted with it; when the profile was the current one,\n"
      "current_host is cleared.";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto key = hostKey(args[0]);
    if (!key.ok()) return key.error();
    auto store = f->Store();
    if (!store.ok()) return store.error();
    std::string stored;
    // The existence check and the erase happen on the same loaded hosts inside UpdateHosts; the
    // usage error the callback returns for an unknown host is returned before any credential or
    // config step.
    base::Error err = store->UpdateHosts([&](config::Hosts& hosts) -> base::Result<bool> {
      if (!hosts.count(*key)) {
        return errs::Usagef("there is no profile for %s; stored profiles: %s", *key, listOrNone(hosts));
      }
      hosts.erase(*key);
      return true;
    });
    if (err) return err;
    // Runs only after the profile is gone from hosts.yml, and never fails the command; a failure
    // is reported as a warning.
    deleteCredential(*f, c.Context(), *key);
    err = store->UpdateConfig([&](config::Config& cfg) -> base::Result<bool> {
      // Compared through currentKey so a current_host written in another accepted form of the same
      // host still counts as this profile.
      if (currentKey(cfg) != *key) return false;
      cfg.CurrentHost.clear();
      return true;
    });
    // The profile and its credential are already gone at this point, so the error names the
    // command that clears current_host by hand.
    if (err) {
      return base::Errorf(
          "the profile was removed, but current_host still names it (run 'tav config set current_host \"\"'): %w", err);
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newAdd(const std::shared_ptr<cmdutil::Factory>& f) {
  // Shared so the flag binding and the Run lambda, which both outlive newAdd, see the same bool.
  auto use = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>();
  cmd->Use = "add <host>";
  cmd->Short = "Store a new profile";
  cmd->Long =
      "Store a new profile for a host. The edition and the API, registry and web URLs\n"
      "are classified and derived from the host, then stored as they are; --type,\n"
      "--api-url, --registry-url, --web-url and --owner override them.\n"
      "\n"
      "A host that is not one of the known Tavrin Cloud hosts and has no --type is asked\n"
      "which edition it runs (an unauthenticated request to its login route carrying only\n"
      "an empty form); when it cannot tell, tav warns and classifies the host by name\n"
      "(Tavrin OS). A Cloud custom domain needs --api-url and --registry-url as well.\n"
      "\n"
      "Environment variables are not stored. The first profile becomes the current one;\n"
      "--use does it for later ones. A host without a scheme means https.";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Flags().BoolVar(use.get(), "use", false, "Make the new profile the current one");
  cmd->Run = [f, use](Command& c, const std::vector<std::string>& args) -> base::Error {
    // Rejects a malformed host before any detection request; the stored key comes from the
    // resolved hostname instead.
    auto key_check = hostKey(args[0]);
    if (!key_check.ok()) return key_check.error();
    config::Flags flags = f->ConfigFlags();
    flags.Hostname = args[0];
    std::string detected;
    // Detection runs only without --type and only for hosts outside the known hosted list; it asks
    // the host's API URL, from --api-url or the Tavrin OS derivation.
    if (flags.Type.empty()) {
      auto t = hostinfo::Parse(args[0]);
      if (t.ok() && !hostinfo::IsHosted(base::ToLower(t->Hostname))) {
        std::string api = !flags.APIURL.empty() ? flags.APIURL : hostinfo::Derive(*t, hostinfo::kOS).APIURL;
        detected = f->DetectProduct(c.Context(), t->Host(), api,
                                    "it is registered as Tavrin OS from its name. If it is Tavrin Cloud, remove the "
                                    "profile and add it again with --type cloud (and --api-url, --registry-url).");
        // An empty result means the host could not tell; Type stays empty, and Resolve classifies
        // the host by name.
        if (!detected.empty()) flags.Type = detected;
      }
    }
    // An empty environment, config and hosts set keep environment variables and other profiles out
    // of the stored values, so only the flags and the detection decide them.
    auto resolved = config::Resolve(config::MapLookup({}), config::Config{}, config::Hosts{}, flags);
    if (!resolved.ok()) {
      // Names the detected edition, since a resolve error after detection is often a Cloud custom
      // domain that lacks --api-url or --registry-url.
      if (!detected.empty()) {
        return errs::Usagef("%w (the host answered as Tavrin %s; pass --type to override)", resolved.error(), detected);
      }
      return errs::Usagef("%w", resolved.error());
    }
    auto store = f->Store();
    if (!store.ok()) return store.error();
    const std::string key = resolved->Hostname;
    base::Error err = store->UpdateHosts([&](config::Hosts& hosts) -> base::Result<bool> {
      // An existing profile is never overwritten; the usage error points to 'tav config set' or
      // 'tav profile remove'.
      if (hosts.count(key)) {
        return errs::Usagef(
            "a profile for %s already exists; change it with 'tav config set' or remove it first with 'tav profile "
            "remove %s'",
            key, key);
      }
      config::Profile p;
      p.Host = key;
      p.Product = resolved->Product;
      p.APIURL = resolved->APIURL;
      p.RegistryURL = resolved->RegistryURL;
      p.WebURL = resolved->WebURL;
      p.Owner = resolved->Owner;
      hosts[key] = std::move(p);
      return true;
    });
    if (err) return err;
    err = store->UpdateConfig([&](config::Config& cfg) -> base::Result<bool> {
      // The first profile, when current_host is empty, becomes current; later ones become current
      // only with --use. Returning false leaves config.yml unwritten.
      if (!*use && !cfg.CurrentHost.empty()) return false;
      if (cfg.CurrentHost == key) return false;
      cfg.CurrentHost = key;
      return true;
    });
    // hosts.yml is already written, so the error says the profile exists and only current_host is
    // left to set.
    if (err) {
      return base::Errorf("the profile was saved, but current_host was not updated (run 'tav profile use %s'): %w", key,
                          err);
    }
    // Printed only after both writes succeed, so a failed add prints no clear-text warning.
    std::string warning = resolved->ClearTextWarning();
    if (!warning.empty()) (void)f->IOStreams()->ErrOut->Write(warning + "\n");
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& f) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newList(f));
  subs.push_back(newUse(f));
  subs.push_back(newAdd(f));
  subs.push_back(newRemove(f));
  // The doctor alone gets its own client factory (libcurl), independent of the factory's clients.
  subs.push_back(NewDoctor(f, DoctorClient()));
  return cmdutil::Group("profile", "Manage the host profiles", std::move(subs));
}

}  // namespace tav::profilecmd
