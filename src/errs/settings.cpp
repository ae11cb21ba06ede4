#include "errs/errs.h"

namespace tav::errs {

// The service's own addresses and token prefixes, kept in this one place.
const Settings& ServiceSettings() {
  static const Settings& settings = *new Settings{
      "https://tavrin.cloud/pricing",  // pricing_url
      "https://tavrin.io/download",    // server_downloads_url
      "tvb-",                          // browser_token_prefix
      "tvu-",                          // user_token_prefix
  };
  return settings;
}

}  // namespace tav::errs
