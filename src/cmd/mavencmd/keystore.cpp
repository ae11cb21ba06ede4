// The keystore group: list the allowed key servers, and list, add and remove
// what a repository trusts.
#include <algorithm>
#include <string_view>

#include "api/backend.h"
#include "api/paging/settings.h"
#include "base/format.h"
#include "base/io.h"
#include "base/seq.h"
#include "base/strings.h"
#include "cmd/mavencmd/mavencmd.h"
#include "cmdutil/args.h"
#include "cmdutil/capability.h"
#include "cmdutil/confirm.h"
#include "cmdutil/profilehost.h"
#include "errs/errs.h"
#include "iostreams/iostreams.h"
#include "json/fields.h"
#include "platform/openfile.h"
#include "render/render.h"

namespace tav::mavencmd {

using command::Command;

namespace {

// The two kind strings fill the KIND column and the "kind" JSON field, so that one listing can
// hold key servers and public keys and a reader can still tell them apart.
constexpr const char* kKindKeyServer = "key-server";
constexpr const char* kKindPublicKey = "public-key";

// One thing a repository trusts.
struct trustRow {
  // Kind is always kKindKeyServer or kKindPublicKey. ID is the value that `remove` takes. Name and
  // Info change meaning with Kind: for a key server they hold the display name and the host, and
  // for a public key they hold the user ID and the fingerprint.
  std::string Kind;
  std::string ID;
  std::string Name;
  std::string Info;
};

// Fields visits each member under its lower-case JSON name, so machine output uses
// kind/id/name/info while tables take their headers from trustCols. The requires clause limits it
// to records of trustRow.
template <class V, class R>
requires json::RecordOf<R, trustRow>
void Fields(V& v, R& r) {
  v("kind", r.Kind);
  v("id", r.ID);
  v("name", r.Name);
  v("info", r.Info);
}

// The key server's Host becomes Info, so the DETAIL column shows where keys are looked up.
trustRow fromKeyStore(const api::KeyStore& k) { return {kKindKeyServer, k.ID, k.DisplayName, k.Host}; }

// For an uploaded key, Info carries the fingerprint, which is the one field that identifies the
// key material itself.
trustRow fromPublicKey(const api::PublicKey& k) { return {kKindPublicKey, k.ID, k.UserID, k.Fingerprint}; }

// This column order is used both by `list` and by the single row that `add` prints, so the two
// outputs line up.
std::vector<render::Column<trustRow>> trustCols() {
  return {
      {"KIND", [](const trustRow& r) { return r.Kind; }},
      {"ID", [](const trustRow& r) { return r.ID; }},
      {"NAME", [](const trustRow& r) { return r.Name; }},
      {"DETAIL", [](const trustRow& r) { return r.Info; }},
  };
}

std::vector<render::Column<api::AllowedKeyServer>> serverCols() {
  using S = api::AllowedKeyServer;
  return {
      {"ID", [](const S& s) { return s.ID; }},
      {"NAME", [](const S& s) { return s.DisplayName; }},
      {"HOST", [](const S& s) { return s.Host; }},
  };
}

// Every subcommand gets its backend through this function, so each one passes the same capability
// name ("Maven signing") to BackendCapability.
base::Result<std::shared_ptr<api::MavenSigningBackend>> backend(cmdutil::Factory& f) {
  return cmdutil::BackendCapability<api::MavenSigningBackend>(f, "Maven signing");
}

// Asks question, formatted by fill with the current profile's host.
template <class Fill>
base::Error confirm(cmdutil::Factory& f, Fill&& fill) {
  // The host is resolved before fill runs, so the prompt always names a real host, and a profile
  // error ends the command before anything is asked. A non-null error from f.Confirm means the
  // caller must stop.
  auto host = cmdutil::ProfileHost(f);
  if (!host.ok()) return host.error();
  return f.Confirm(fill(*host));
}

std::unique_ptr<Command> newServers(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "servers";
  cmd->Short = "List the key servers a repository may link to";
  cmd->Long =
      "List the key servers the server allows a repository to link to. An ID from this list is\n"
      "what 'tav maven keystore add --key-server' takes.";
  cmd->Args = cmdutil::NoArgs();
  // Renderer errors come out before the backend is touched, so a bad output setting fails without
  // a request.
  cmd->Run = [f](Command& c, const std::vector<std::string>&) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto signing = backend(*f);
    if (!signing.ok()) return signing.error();
    // AllowedKeyServers returns the whole list in one call, with no paging, and it is printed as
    // given.
    auto servers = (*signing)->AllowedKeyServers(c.Context());
    if (!servers.ok()) return servers.error();
    return render::Print(c.Context(), *r, *servers, serverCols());
  };
  return cmd;
}

std::unique_ptr<Command> newList(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "list <repo>";
  cmd->Short = "List the key servers and public keys a repository trusts";
  cmd->Long =
      "List what a Maven repository trusts when it verifies artifact signatures: the linked key\n"
      "servers first, then the uploaded public keys.";
  cmd->Args = cmdutil::ExactArgs(1);
  cmd->Run = [f](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto signing = backend(*f);
    if (!signing.ok()) return signing.error();
    // Both listings share the same paging parameters. Collect drains every page into a vector and
    // stops at the first failing page.
    const paging::Params params = paging::FullPages();
    // Key servers are collected first, and public keys are requested only if that succeeded. The
    // rows keep this order, which is the "servers first, then keys" order that the help text
    // promises.
    auto stores = base::Collect((*signing)->ListKeyStores(c.Context(), repo, params));
    if (!stores.ok()) return stores.error();
    auto keys = base::Collect((*signing)->ListPublicKeys(c.Context(), repo, params));
    if (!keys.ok()) return keys.error();
    std::vector<trustRow> rows;
    rows.reserve(stores->size() + keys->size());
    for (const auto& s : *stores) rows.push_back(fromKeyStore(s));
    for (const auto& k : *keys) {
      trustRow row = fromPublicKey(k);
      // Only public keys with an empty user ID get "-". A key server with an empty display name
      // keeps an empty NAME cell.
      if (row.Name.empty()) row.Name = "-";
      rows.push_back(std::move(row));
    }
    return render::Print(c.Context(), *r, rows, trustCols());
  };
  return cmd;
}

// Run captures the flag storage through a shared_ptr, and the flag set writes into these fields,
// so they outlive newAdd itself.
struct addFlags {
  std::string keyServer;
  std::string keyFile;
};

// The key text named by --public-key-file: a path, or "-" for standard input.
base::Result<std::string> keyFrom(const base::Context& ctx, cmdutil::Factory& f, const std::string& name) {
  // "-" reads standard input through an InputWhile bound to ctx. A failed open becomes a usage
  // error prefixed with the flag name. Size and header errors come from readKey in both cases.
  if (name == "-") {
    iostreams::InputWhile in(ctx, f.IOStreams()->In);
    return readKey(in);
  }
  auto file = platform::OpenRead(name);
  if (!file.ok()) return errs::Usagef("--public-key-file: %v", file.error());
  return readKey(*file);
}

std::unique_ptr<Command> newAdd(const std::shared_ptr<cmdutil::Factory>& f) {
  auto flags = std::make_shared<addFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "add <repo>";
  cmd->Short = "Trust a key server or a public key for a Maven repository";
  cmd->Long =
      std::string(
          "Trust a key server (--key-server, an ID that 'tav maven keystore servers' lists) or a\n"
          "public key (--public-key-file, a file holding an ASCII-armored OpenPGP public key; - reads\n"
          "standard input). Give exactly one.\n\n") +
      cmdutil::ConfirmationHelp("changes nothing", "A trusted key decides which signatures the repository accepts, so");
  cmd->Args = cmdutil::ExactArgs(1);
  auto& fs = cmd->Flags();
  fs.StringVar(&flags->keyServer, "key-server", "", "ID of an allowed key server");
  fs.StringVar(&flags->keyFile, "public-key-file", "", "File with an ASCII-armored public key, or - for stdin");
  cmd->Run = [f, flags](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    // Comparing the two emptiness tests rejects both cases at once. With neither flag both are
    // empty (true == true), and with both flags both are set (false == false); either way the
    // result is a usage error.
    if (flags->keyServer.empty() == flags->keyFile.empty()) {
      return errs::Usagef("give exactly one of --key-server and --public-key-file");
    }
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    std::string key;
    // The key file is read and checked before the backend is fetched and before any confirmation,
    // so a missing or malformed file fails with no prompt and no request.
    if (!flags->keyFile.empty()) {
      auto text = keyFrom(c.Context(), *f, flags->keyFile);
      if (!text.ok()) return text.error();
      key = std::move(*text);
    }
    auto signing = backend(*f);
    if (!signing.ok()) return signing.error();
    trustRow row;
    // Confirmation comes before AddKeyStore. If the user declines, confirm's error is returned and
    // nothing is linked.
    if (!flags->keyServer.empty()) {
      const std::string& id = flags->keyServer;
      if (base::Error err = confirm(*f, [&](const std::string& host) {
            return base::Sprintf("Look up signing keys of %q on the key server %s on %s?", repo, id, host);
          })) {
        return err;
      }
      auto store = (*signing)->AddKeyStore(c.Context(), repo, id);
      if (!store.ok()) return store.error();
      row = fromKeyStore(*store);
    } else {
      if (base::Error err = confirm(*f, [&](const std::string& host) {
            return base::Sprintf("Trust this public key for the signatures of %q on %s?", repo, host);
          })) {
        return err;
      }
      auto added = (*signing)->AddPublicKey(c.Context(), repo, key);
      if (!added.ok()) return added.error();
      row = fromPublicKey(*added);
    }
    // Whichever branch ran, the server's reply, not the input, is printed as a single trustRow.
    return render::PrintItem(c.Context(), *r, row, trustCols());
  };
  return cmd;
}

// Unlike in add, publicKey here is the key's ID as shown by `list`, not a file.
struct removeFlags {
  std::string keyServer;
  std::string publicKey;
};

std::unique_ptr<Command> newRemove(const std::shared_ptr<cmdutil::Factory>& f) {
  auto flags = std::make_shared<removeFlags>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "remove <repo>";
  cmd->Short = "Stop trusting a key server or a public key";
  cmd->Long = std::string(
                  "Stop trusting a linked key server (--key-server, the ID that 'tav maven keystore list'\n"
                  "shows) or a public key (--public-key). Give exactly one. Artifacts signed only with keys\n"
                  "from there no longer verify.\n\n") +
              cmdutil::ConfirmationHelp("removes nothing");
  cmd->Args = cmdutil::ExactArgs(1);
  auto& fs = cmd->Flags();
  fs.StringVar(&flags->keyServer, "key-server", "", "ID of a linked key server");
  fs.StringVar(&flags->publicKey, "public-key", "", "ID of a trusted public key");
  cmd->Run = [f, flags](Command& c, const std::vector<std::string>& args) -> base::Error {
    const std::string& repo = args[0];
    if (flags->keyServer.empty() == flags->publicKey.empty()) {
      return errs::Usagef("give exactly one of --key-server and --public-key");
    }
    bool server = !flags->keyServer.empty();
    // id refers into the flag storage, which stays alive for the whole run through the captured
    // shared_ptr.
    const std::string& id = server ? flags->keyServer : flags->publicKey;
    const char* what = server ? "key server" : "public key";
    auto signing = backend(*f);
    if (!signing.ok()) return signing.error();
    // The backend is fetched before the prompt, so a server without the signing capability fails
    // before the user is asked anything.
    if (base::Error err = confirm(*f, [&](const std::string& host) {
          return base::Sprintf("Stop trusting the %s %s for %q on %s?", what, id, repo, host);
        })) {
      return err;
    }
    base::Error err =
        server ? (*signing)->DeleteKeyStore(c.Context(), repo, id) : (*signing)->DeletePublicKey(c.Context(), repo, id);
    if (err) return err;
    // The success note goes to standard error, so nothing is written to standard output. Control
    // characters in the user-given ID are stripped before it is echoed.
    return f->IOStreams()->ErrOut->Write(base::Sprintf("Removed the %s %s.\n", what, base::StripControl(id)));
  };
  return cmd;
}

}  // namespace

// ReadAll stops at kMaxKeyBytes, and overflow becomes a usage error while any other read failure
// is wrapped. The text is then trimmed and must start with the armor header, so "\n  -----BEGIN
// PGP PUBLIC KEY BLOCK-----..." passes. Only that prefix is checked; the rest is returned as is.
base::Result<std::string> readKey(base::Reader& r) {
  auto text = base::ReadAll(r, kMaxKeyBytes);
  if (!text.ok()) {
    if (base::IsKind<base::TooLargeError>(text.error())) {
      return errs::Usagef("the public key is larger than %d bytes", kMaxKeyBytes);
    }
    return base::Errorf("reading the public key: %w", text.error());
  }
  std::string_view key = base::TrimSpace(*text);
  if (!key.starts_with(kPublicKeyHeader)) {
    return errs::Usagef("the file is not an ASCII-armored OpenPGP public key (%s)", kPublicKeyHeader);
  }
  return std::string(key);
}

// The four subcommands share one factory and are added in the order servers, list, add, remove;
// Group wraps them under "keystore".
std::unique_ptr<Command> NewKeystore(const std::shared_ptr<cmdutil::Factory>& factory) {
  std::vector<std::unique_ptr<Command>> subs;
  subs.push_back(newServers(factory));
  subs.push_back(newList(factory));
  subs.push_back(newAdd(factory));
  subs.push_back(newRemove(factory));
  return cmdutil::Group("keystore", "Manage the key servers and public keys a Maven repository trusts",
                        std::move(subs));
}

}  // namespace tav::mavencmd
