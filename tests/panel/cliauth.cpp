// The web panel's sign-in page for the command line (what the doctor looks
// for; the browser sign-in itself is played by the tests' stand-in browser).
#include "panel/handlers.h"

namespace tav::panel::handlers {

void CliAuthPage(Exchange& x) {
  x.Text(200, "<!DOCTYPE html><html><head><title>Authorize tav</title></head><body>Authorize tav</body></html>\n",
         "text/html; charset=utf-8");
}

}  // namespace tav::panel::handlers
