// The image archives that tav push docker reads: an OCI image layout
// directory, a tar file holding one, a tar file written by docker save, or
// either tar compressed with gzip. Whatever the input, an open archive gives
// a list of images and any of its blobs by digest as a random-access
// reader, so large data stays on disk: tar members are read at their offset
// in the tar file, gzip input is decompressed once to a temporary file, and
// docker save layers that are not compressed yet are compressed into
// temporary files, each member once (and each configuration is hashed
// once). The temporary files have no name in the temporary directory, only
// an open descriptor: Close (or the end of the process, however it ends)
// frees them. The Docker v2 manifests made from docker save's manifest.json
// are not kept either: each image keeps the list of its layers, and its
// manifest is written again when it is read, so opening an archive takes
// memory in proportion to its manifest.json, not to what it expands to.
//
//   auto a = openArchive(ctx, path);
//   if (!a.ok()) return a.error();
//   auto ref = (*a)->choose(tag);                   // the image to push
//   auto bytes = (*a)->document(*(*ref)->desc);     // its manifest, verified
//   auto blob = (*a)->lookup(digest);               // a layer, by offset
//   (void)(*a)->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "format/docker/manifest.h"
#include "platform/hash.h"
#include "platform/readat.h"

namespace tav::docker {

// Caps of the reader.
inline constexpr int64_t kMaxIndexFileBytes = 16 << 20;  // index.json, manifest.json
inline constexpr int64_t kMaxDocumentBytes = 4 << 20;    // a manifest or index read with document
inline constexpr int64_t kMaxDecompressedBytes = int64_t{64} << 30;

// One blob of the archive.
struct blobRef {
  std::shared_ptr<const platform::ReaderAt> ra;
  int64_t size = 0;
};

// One image of the archive: its top-level manifest or index and its names.
// Images of one manifest share its descriptor: docker save's manifest.json
// may list the same image a million times, a few bytes each.
struct archiveRef {
  std::shared_ptr<const descriptor> desc = std::make_shared<const descriptor>();
  std::vector<std::string> names;
  // "app:1.0, app:latest (sha256:...)", or the digest alone; of more than
  // ten names, the first ten and "and N more".
  std::string describe() const;
};

struct archiveOptions {
  int64_t MaxDecompressed = kMaxDecompressedBytes;
  std::string TempDir;  // empty: $TMPDIR, else /tmp
};

class imageArchive {
 public:
  imageArchive() = default;
  ~imageArchive();
  imageArchive(const imageArchive&) = delete;
  imageArchive& operator=(const imageArchive&) = delete;

  // Closes the files, which frees the temporary ones; idempotent.
  base::Error Close();

  // A blob by digest; nullopt when the archive does not hold it.
  base::Result<std::optional<blobRef>> lookup(const platform::Digest& digest);
  // The whole bytes of a manifest or index, checked against its digest;
  // nullopt when the archive does not hold it.
  base::Result<std::optional<std::string>> document(const descriptor& d);
  // The image to push for the tag the user gave (possibly empty), one of
  // refs. A refusal that lists the images names the first ten and counts
  // the rest.
  base::Result<const archiveRef*> choose(const std::string& tag) const;

  std::vector<archiveRef> refs;

  // ---- Building (imagearchive.cpp) ----
  std::function<base::Result<std::optional<blobRef>>(const platform::Digest& digest)> lookup_;
  std::vector<std::shared_ptr<const platform::ReaderAt>> closers_;
  bool closed_ = false;
};

// Opens the layout directory or archive file at path; a done context ends
// the decompression and compression it may need. On failure nothing it made
// is left behind.
base::Result<std::unique_ptr<imageArchive>> openArchive(const base::Context& ctx, const std::string& path,
                                                        const archiveOptions& o = {});

// (image, tag) of a name: "app:1.0" is (app, 1.0), a bare "1.0" is ("", 1.0),
// "localhost:5000/app:v1" is (app, v1), "docker.io/library/busybox" is
// (busybox, "").
std::pair<std::string, std::string> splitName(std::string_view name);

// The list of images of an index.json.
base::Result<std::vector<archiveRef>> parseIndexFile(std::string_view bytes);

}  // namespace tav::docker
