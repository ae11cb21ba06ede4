// Browser sign-in: tav listens on a loopback port, opens the panel's
// /cli/auth page with a fresh state value and the loopback address as
// redirect_uri, and waits for the page to post the state and a new access
// token back to /callback.
//
//   auth::CallbackFlow flow{.IOS = ios, .WebURL = profile.WebURL, .Register = reg};
//   auto cred = flow.Obtain(ctx);       // kind "pat"
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/flows.h"
#include "platform/loopback.h"
#include "platform/sockowner.h"

namespace tav::auth {

using Opener = std::function<base::Error(const base::Context& ctx, const std::string& url)>;

struct CallbackFlow : Flow, Unavailabler {
  std::shared_ptr<iostreams::IOStreams> IOS;
  std::string WebURL;
  Opener Open;                                          // default OpenBrowser
  std::function<base::Result<std::string>()> Hostname;  // default the machine's name
  std::vector<std::string> Scopes;                      // default repo:read, repo:write, repo:manage
  RegisterFunc Register;
  bool NoBrowser = false;
  std::string Disabled;
  std::chrono::nanoseconds Timeout{0};  // 5 minutes when zero or less
  std::function<base::Result<std::unique_ptr<platform::LoopbackServer>>()> Listen;
  std::function<base::Result<std::string>()> NewState;

  bool Available() const override;
  std::string Name() const override { return "browser callback"; }
  std::string Unavailable() const override;
  base::Result<Credential> Obtain(const base::Context& ctx) override;
};

// Opens the browser on an http(s) URL; refuses other URLs and SSH sessions
// (SSH_CONNECTION set).
base::Error OpenBrowser(const base::Context& ctx, const std::string& url);
// "tav-" and the machine name with blanks and control characters as "-";
// "tav" when nothing is left; at most 80 characters.
std::string TokenName(const std::string& machine);
// The panel's sign-in page under a web URL, without a query: the address
// the browser sign-in opens (with its own query) and the doctor probes.
base::Result<std::string> SignInPageURL(const std::string& web_url);
// The sign-in page with the name, scopes, state and redirect_uri of one
// sign-in as its query, in place of any query of the web URL.
base::Result<std::string> AuthPageURL(const std::string& web_url, const std::string& token_name,
                                      const std::vector<std::string>& scopes, const std::string& state,
                                      const std::string& redirect_uri);

// The Content-Security-Policy of the pages: the hash of their one style.
const std::string& PagePolicy();
// The style element's text that PagePolicy hashes.
const std::string& PageStyle();

// Who holds the other end of a connection, from its two ends.
using OwnerLookup =
    std::function<platform::SocketOwner(const platform::TCPEndpoint& peer, const platform::TCPEndpoint& local)>;

// The handler of one sign-in: admits connections, checks each request and
// hands the first acceptable outcome on, once.
//
// The page address, state included, was on the opener's command line, which
// every local user can read. So the listener serves only connections of the
// user who runs tav (owner: by default the kernel's socket diagnostics, else
// its socket tables), decided right after the accept, so that another
// user's connections hold none of its slots; when the owner cannot be
// looked up at all, it serves them as they come.
class CallbackHandler {
 public:
  CallbackHandler(std::string want, std::string host, OwnerLookup owner = {});
  // Whether the connection between peer and local is served (the
  // listener's admission).
  bool Admits(const platform::TCPEndpoint& peer, const platform::TCPEndpoint& local) const;
  platform::HTTPResponse Serve(const platform::HTTPRequest& req);
  // The outcome (token or error), once one was handed on.
  std::optional<base::Result<std::string>> Take();
  // Waits for the outcome until the deadline or ctx ends.
  std::optional<base::Result<std::string>> Wait(const base::Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  platform::HTTPResponse finish(int status, int kind, const std::string& title, const std::string& text,
                                const std::string& next, const std::string& command, base::Result<std::string> out);
  std::string want_, host_;
  OwnerLookup owner_;
  uid_t self_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<std::string>> result_;
};

}  // namespace tav::auth
