/*
 * Builds the `config` group with get, set and list over seven keys. Two of them, current_host and
 * update_notice, live in the config file; the other five live in the profile of the selected host.
 * effective assembles the rows that get and list print, and stops after the two global rows when
 * no host is selected. set checks the key with checkKey and the value with checkValue before it
 * opens the store. It then writes a global key through UpdateConfig, or a profile key through
 * UpdateHosts under the host that SelectHost picks.
 */
#include "cmd/configcmd/configcmd.h"

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "cmdutil/args.h"
#include "errs/errs.h"
#include "hostinfo/hostinfo.h"
#include "json/fields.h"
#include "platform/env.h"
#include "render/render.h"
#include "update/notice.h"

namespace tav::configcmd {

using command::Command;

namespace {

// The settings, in the order of list, of the help texts and of the error
// for an unknown key.
const std::vector<std::string>& keys() {
  // Allocated once with new and never deleted, so the returned reference stays valid for the whole
  // run, including static destruction.
  static const std::vector<std::string>& k = *new std::vector<std::string>{
      "current_host", "update_notice", "product", "api_url", "registry_url", "web_url", "owner"};
  return k;
}

// One row of get and list output: a key and its effective value, already as text.
struct entry {
  std::string Key;
  std::string Value;
};

// Maps entry's members to the field names key and value for the visitor v; the requires clause
// limits this overload to records of entry.
template <class V, class R>
requires json::RecordOf<R, entry>
void Fields(V& v, R& r) {
  v("key", r.Key);
  v("value", r.Value);
}

// Shared by get and set when a profile key is used but no host can be selected; it names the three
// ways to select or create one.
base::Error noHostError(const std::string& key) {
  return errs::Usagef(
      "%s belongs to a profile, but no host is selected; pass --hostname, run 'tav profile use <host>' or 'tav "
      "profile add <host>'",
      key);
}

// Exact, case-sensitive match against the seven keys, so "Owner" is rejected, and the error lists
// every valid key in keys() order.
base::Error checkKey(const std::string& key) {
  for (const auto& k : keys()) {
    if (k == key) return {};
  }
  return errs::Usagef("unknown config key %q; valid keys are: %s", key, base::Join(keys(), ", "));
}

// Validates by key before anything is written. For current_host and update_notice, a blank value
// (empty or spaces only) is accepted and means clear. For the three URLs, only an exactly empty
// value skips the check. owner and product always go through their validators, so whether an empty
// value passes for them is up to ValidateOwner and ParseProduct.
base::Error checkValue(const std::string& key, const std::string& value) {
  std::string trimmed(base::TrimSpace(value));
  if (key == "owner") {
    if (base::Error err = config::ValidateOwner(value)) return errs::Usagef("%s %w", key, err);
  } else if (key == "product") {
    auto p = hostinfo::ParseProduct(value);
    if (!p.ok()) return errs::Usagef("%s: %w", key, p.error());
  } else if (key == "current_host") {
    if (!trimmed.empty()) {
      auto t = hostinfo::Parse(trimmed);
      if (!t.ok()) return errs::Usagef("%s: %w", key, t.error());
    }
  } else if (key == "update_notice") {
    if (!trimmed.empty() && !base::ParseBool(trimmed)) {
      return errs::Usagef("%s must be true or false (got %q)", key, value);
    }
  } else if (!value.empty()) {
    // Only the API and registry URLs are bases that routes are appended to.
    auto check = key == "web_url" ? config::ValidateURL : config::ValidateBaseURL;
    if (base::Error err = check(value)) return errs::Usagef("%s %w", key, err);
  }
  return {};
}

// Writes one profile field from the untrimmed value. current_host and update_notice never reach
// here, because set returns earlier for them. product is parsed again here because checkValue only
// validated it and kept nothing.
base::Error setField(config::Profile& p, const std::string& key, const std::string& value) {
  if (key == "product") {
    auto product = hostinfo::ParseProduct(value);
    if (!product.ok()) return product.error();
    p.Product = *product;
  } else if (key == "api_url") {
    p.APIURL = value;
  } else if (key == "registry_url") {
    p.RegistryURL = value;
  } else if (key == "web_url") {
    p.WebURL = value;
  } else if (key == "owner") {
    p.Owner = value;  // an empty value is an empty owner, not an absent one
  }
  return {};
}

// Builds the rows in keys() order. update_notice is NoticeOn's verdict from the stored setting
// plus environment variables, so it can read false when nothing is stored. If the profile fails to
// resolve with ErrNoHost, only the two global rows are returned; any other error is passed up,
// e.g. a config file that does not load.
base::Result<std::vector<entry>> effective(cmdutil::Factory& f) {
  auto store = f.Store();
  if (!store.ok()) return store.error();
  auto cfg = store->LoadConfig();
  if (!cfg.ok()) return cfg.error();
  std::vector<entry> rows;
  rows.push_back({"current_host", cfg->CurrentHost});
  bool on = update::NoticeOn(cfg->UpdateNotice, [](const std::string& k) { return platform::Getenv(k); });
  rows.push_back({"update_notice", on ? "true" : "false"});
  auto profile = f.Resolved();
  if (!profile.ok()) {
    if (base::Is(profile.error(), config::ErrNoHost)) return rows;
    return profile.error();
  }
  rows.push_back({"product", profile->Product});
  rows.push_back({"api_url", profile->APIURL});
  rows.push_back({"registry_url", profile->RegistryURL});
  rows.push_back({"web_url", profile->WebURL});
  // An absent owner and an empty owner both print as an empty string here.
  rows.push_back({"owner", profile->Owner.value_or("")});
  return rows;
}

std::unique_ptr<Command> newGet(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "get <key>";
  cmd->Short = "Print the effective value of a setting";
  cmd->Long =
      "Print the effective value of a setting: what tav would use now, after flags,\n"
      "environment variables, the stored profile and the defaults derived from the host.\n"
      "Profile settings belong to the selected host (--hostname, TAVRIN_HOST or current_host).\n"
      "\n"
      "Keys: " +
      base::Join(keys(), ", ");
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->ValidArgs = keys();
  // An unknown key is rejected before the renderer or store is touched. A valid key missing from
  // the rows can only be a profile key with no host selected, hence the no-host error after the
  // loop.
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& key = args[0];
    if (base::Error err = checkKey(key)) return err;
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto rows = effective(*f);
    if (!rows.ok()) return rows.error();
    for (const auto& row : *rows) {
      if (row.Key == key) {
        // Prints the one matching row with a single VALUE column, e.g. `tav config get owner`
        // prints just the owner string.
        return render::PrintItem<entry>(c.Context(), *r, row, {{"VALUE", [](const entry& e) { return e.Value; }}});
      }
    }
    return noHostError(key);
  };
  return cmd;
}

std::unique_ptr<Command> newSet(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "set <key> <value>";
  cmd->Short = "Store a setting";
  cmd->Long =
      "Store a setting in config.yml (current_host, update_notice) or in the profile of the\n"
      "selected host in hosts.yml. An empty value clears product and the URLs; for owner an\n"
      "empty value means \"no owner segment\". update_notice is true or false: false turns the\n"
      "daily \"a new version of tav is available\" notice off, like TAVRIN_NO_UPDATE_NOTICE=1.\n"
      "\n"
      "Keys: " +
      base::Join(keys(), ", ");
  cmd->Args = cmdutil::ExactArgs(2);
  cmd->ValidArgs = keys();
  // Both checks run before the store is opened, so a bad key or value fails without reading or
  // writing any file.
  cmd->Run = [f](Command&, const std::vector<std::string>& args) -> base::Error {
    const std::string& key = args[0];
    const std::string& value = args[1];
    if (base::Error err = checkKey(key)) return err;
    if (base::Error err = checkValue(key, value)) return err;
    auto store = f->Store();
    if (!store.ok()) return store.error();
    std::string trimmed(base::TrimSpace(value));
    if (key == "current_host") {
      std::string host;
      // A blank value leaves host empty, which clears the current host. Otherwise t->Host() is
      // stored rather than the typed text, so the same form as profile keys is kept.
      if (!trimmed.empty()) {
        auto t = hostinfo::Parse(trimmed);
        if (!t.ok()) return errs::Usagef("%s: %w", key, t.error());
        host = t->Host();
      }
      return store->UpdateConfig([&](config::Config& c) -> base::Result<bool> {
        c.CurrentHost = host;
        return true;
      });
    }
    if (key == "update_notice") {
      // A blank value stores nullopt (unset) rather than false, so only NoticeOn and the
      // environment decide afterwards.
      std::optional<bool> setting;
      if (!trimmed.empty()) setting = base::ParseBool(trimmed);
      return store->UpdateConfig([&](config::Config& c) -> base::Result<bool> {
        c.UpdateNotice = setting;
        return true;
      });
    }
    // Profile keys need a target host. SelectHost gets the environment, the loaded config and the
    // command-line config flags, and ErrNoHost becomes the same usage error that get gives.
    auto cfg = store->LoadConfig();
    if (!cfg.ok()) return cfg.error();
    auto target = config::SelectHost(config::EnvLookup(), *cfg, f->ConfigFlags());
    if (!target.ok()) {
      if (base::Is(target.error(), config::ErrNoHost)) return noHostError(key);
      return target.error();
    }
    std::string profile_key = target->Host();
    return store->UpdateHosts([&](config::Hosts& hosts) -> base::Result<bool> {
      // operator[] creates an empty profile for a host not yet in the hosts map, so set can start
      // a new profile. Host is filled in so that entry carries its own name, and setField's error
      // is returned from the callback instead of true.
      config::Profile& p = hosts[profile_key];
      p.Host = profile_key;
      if (base::Error err = setField(p, key, value)) return err;
      return true;
    });
  };
  return cmd;
}

std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list";
  cmd->Short = "List the effective settings";
  cmd->Args = cmdutil::NoArgs();
  // Prints every row from effective as a KEY/VALUE table; with no host selected, that is just
  // current_host and update_notice.
  cmd->Run = [f](Command& c, const std::vector<std::string>&) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto rows = effective(*f);
    if (!rows.ok()) return rows.error();
    return render::Print<entry>(
        c.Context(), *r, *rows,
        {{"KEY", [](const entry& e) { return e.Key; }}, {"VALUE", [](const entry& e) { return e.Value; }}});
  };
  return cmd;
}

}  // namespace

// The subcommands are registered in the order get, set, list, and all share one factory.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newGet(factory));
  subs.push_back(newSet(factory));
  subs.push_back(newList(factory));
  return cmdutil::Group("config", "Read and change the tav configuration", std::move(subs));
}

}  // namespace tav::configcmd
