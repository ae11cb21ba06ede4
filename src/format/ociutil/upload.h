// Chunked, resumable blob uploads: POST starts an upload, PATCH sends a
// chunk with its Content-Range, GET asks how much the registry holds, PUT
// with ?digest= finishes it. PushBlob drives them and survives what long
// uploads meet: a refused chunk (416), a lost connection, an upload the
// registry forgot, a registry that reports fewer or more bytes than were
// sent, a digest refusal after bytes it did not see accepted.
//
//   auto src = platform::OpenRegularAt(path);
//   if (!src.ok()) return src.error();
//   auto pushed = client->PushBlob(ctx, "team/app", **src, (*src)->Size(), digest);
//   if (pushed.Err) return pushed.Err;   // pushed.Report.Location can be taken up later
//
// Every request body is a fresh reader over exactly its stretch of the
// source, so a resend repeats those bytes and the blob is never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "format/ociutil/ociutil.h"
#include "platform/readat.h"

namespace tav::ociutil {

inline constexpr int64_t kDefaultChunkSize = 8 << 20;
// Recoveries in a row without an accepted chunk, and uploads started after
// the first one, before PushBlob gives up.
inline constexpr int kMaxRecoveriesInARow = 8;
inline constexpr int kMaxNewUploads = 2;

// "an empty blob cannot be uploaded to this registry".
extern const base::Error& ErrEmptyBlob;

// A 416 answer to a chunk.
class OutOfOrderError : public base::ErrorNode {
 public:
  explicit OutOfOrderError(int64_t committed) : Committed(committed) {}
  int64_t Committed;  // what the registry says it holds; -1 when it did not say
  std::string Message() const override;
  std::string_view TypeName() const override { return "*ociutil.OutOfOrderError"; }
};

// The byte count of an upload's Range value "0-<last byte>" (last byte plus
// one); an empty value is 0.
base::Result<int64_t> ParseRange(std::string_view value);

// What the registry holds of an upload.
struct UploadStatus {
  int64_t Committed = 0;
  bool Found = false;
  // The Range was "0-0". Distribution registries write it both for an empty
  // upload and for one that holds a single byte; Committed is then 0.
  bool MaybeOneMore = false;
};

// An open upload. It keeps a pointer to its client and must not outlive it.
class Upload {
 public:
  Upload(Client* c, std::string name, base::url::URL loc) : c_(c), name_(std::move(name)), loc_(std::move(loc)) {}

  base::Result<UploadStatus> Status(const base::Context& ctx);
  // Sends length bytes of src at offset; the bytes held afterwards.
  base::Result<int64_t> PatchChunk(const base::Context& ctx, const platform::ReaderAt& src, int64_t offset,
                                   int64_t length);
  // Sends the last length bytes (possibly none) and the digest.
  base::Error Finalize(const base::Context& ctx, const platform::Digest& digest, const platform::ReaderAt& src,
                       int64_t offset, int64_t length);

  std::string Location() const { return loc_.String(); }
  int64_t MinChunk() const { return min_chunk_; }
  int64_t MaxChunk() const { return max_chunk_; }

 private:
  friend class Client;
  base::Error follow(const base::url::URL& request, const httpx::Response& resp);
  void readChunkLimits(const httpx::Response& resp);

  Client* c_;
  std::string name_;
  base::url::URL loc_;
  int64_t min_chunk_ = 0, max_chunk_ = 0;
};

// The upload that ResumeUpload took up.
struct ResumedUpload {
  std::optional<ociutil::Upload> Upload;  // empty when the registry no longer knows it
  UploadStatus Status;
};

struct PushReport {
  std::string Location;  // of the upload last used; empty when the registry had the blob already
  bool Resumed = false;  // the given location was taken up
  int Chunks = 0;        // accepted by the registry
  int Recoveries = 0;
  int NewUploads = 0;  // started after the first one
};

// PushBlob's report, with its error; the report stands as it was when the
// error ended the push.
struct PushResult {
  PushReport Report;
  base::Error Err;
};

struct PushOptions {
  int64_t ChunkSize = 0;  // 0 or less: the client's, else 8 MiB
  std::string Resume;     // the location of an earlier upload to take up
  std::function<void(int64_t committed, int64_t size)> Progress;
};

// "0-99" for 100 bytes at 0.
std::string FormatContentRange(int64_t offset, int64_t length);
// The wanted size within the registry's limits (0: not announced); at least 1.
int64_t EffectiveChunk(int64_t wanted, int64_t minimum, int64_t maximum);
// Whether PushBlob recovers from err (a 416, no answer, and at the finish a
// 404).
bool Recoverable(const base::Error& err, bool at_finish);

}  // namespace tav::ociutil
