// Opening the desktop browser on an address.
//
// The address is never put on a command line: every local user can read a
// process's arguments (/proc/<pid>/cmdline), and an address may carry a
// secret (the sign-in's state). The browser gets a page file that sends it
// on to the address instead:
//
//   auto page = platform::BrowserPage::Create(url);   // 0600, in a 0700 directory
//   if (!page.ok()) return page.error();
//   if (base::Error err = platform::OpenWithDesktop(ctx, (*page)->Path())) ...
//   ... keep *page until the browser has loaded it; dropping it removes it.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tav::platform {

// An HTML page that redirects to one address, in a directory of its own.
// The page and its directory are removed when the BrowserPage goes.
class BrowserPage {
 public:
  // Writes the page into a new private directory under $XDG_RUNTIME_DIR
  // (when it is a directory of this user that no one else may write),
  // else under $TMPDIR or /tmp.
  static base::Result<std::unique_ptr<BrowserPage>> Create(const std::string& url);
  ~BrowserPage();
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }

 private:
  BrowserPage(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_, path_;
};

// The text of the page that sends the browser on to url: a refresh to it,
// and a link for a browser that does not follow refreshes.
std::string RedirectPageHTML(const std::string& url);

// Runs `xdg-open <target>` (an argument vector, no shell) with standard
// input and output on /dev/null and waits at most 10 seconds for it; a
// program that is still running then is stopped. "xdg-open: <cause>" on
// failure. target is a page file (or an address that holds no secret).
base::Error OpenWithDesktop(const base::Context& ctx, const std::string& target);

}  // namespace tav::platform
