/*
 * Builds the message of a partial-upload error from the fields of PartialError, listing the stored
 * and unsent file names separated by commas.
 */
#include "format/pushkit/partial.h"

#include "base/format.h"
#include "base/strings.h"

namespace tav::pushkit {

std::string PartialError::Message() const {
  // An empty NotSent list prints as "none", and the cause Err comes last through %v.
  return base::Sprintf(
      "the upload of %s failed after %d file(s) of %s were stored (stored: %s; not sent: %s). The version is "
      "incomplete on the server and was not rolled back; fix the cause and push only the files that are not stored "
      "yet, because a repository that does not allow overrides refuses the stored ones: %v",
      Failed, static_cast<int64_t>(Stored.size()), Release, base::Join(Stored, ", "),
      NotSent.empty() ? std::string("none") : base::Join(NotSent, ", "), Err);
}

}  // namespace tav::pushkit
