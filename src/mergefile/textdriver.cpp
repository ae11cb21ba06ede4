/*
 * Builds the internal-error messages the text drivers return, each through base::Errorf;
 * ErrUnreadableStep wraps its cause into its message with %w.
 */
#include "mergefile/textdriver.h"

namespace tav::mergefile {

// E.g. "a TOML document" gives "internal error: not a TOML document".
base::Error ErrNotA(std::string_view what) { return base::Errorf("internal error: not %s", std::string(what)); }

base::Error ErrUnreadableStep(const base::Error& cause) {
  return base::Errorf(
      "internal error, the edit produced a document that cannot be parsed again (%w); nothing was written, please "
      "report this",
      cause);
}

base::Error ErrUnreadableEdit(std::string_view syntax) {
  return base::Errorf(
      "internal error: the edit would make the file invalid %s, so nothing was written; please report this",
      std::string(syntax));
}

base::Error ErrStrayChange() {
  return base::Errorf(
      "internal error: the edit would change entries it does not name, so nothing was written; please report this");
}

}  // namespace tav::mergefile
