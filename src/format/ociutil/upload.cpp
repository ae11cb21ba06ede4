/*
 * Implements the registry's chunked blob upload and a driver that pushes one blob through it. An
 * Upload wraps one upload location: Status asks how many bytes the registry holds, PatchChunk
 * sends one stretch and returns the new byte count, and Finalize sends the tail with the digest.
 * Each of these moves loc_ to the Location the registry answers with, so every later request must
 * go to it. Client::StartUpload and ResumeUpload create Upload objects, and PushBlob checks its
 * input and hands off to a Pusher. The Pusher loops chunk by chunk, sorts failures with
 * Recoverable, and then re-asks where the upload stands, resumes there or starts a fresh upload.
 */
#include "format/ociutil/upload.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "base/format.h"
#include "base/strings.h"

namespace tav::ociutil {

// PushBlob returns this for a size of 0 before sending any request.
const base::Error& ErrEmptyBlob = base::Sentinel("an empty blob cannot be uploaded to this registry");

namespace {

// A stretch of a source as a request body; made anew for every attempt. A
// source that fails or ends early leaves its error in the shared slot, so
// that the sender tells a local failure from a lost connection.
class SectionReader : public base::Reader {
 public:
  // failed is shared with whoever built the body and stays empty unless a read fails; end_ is the
  // offset one past the stretch.
  SectionReader(const platform::ReaderAt& src, int64_t off, int64_t len, std::shared_ptr<base::Error> failed)
      : src_(src), off_(off), end_(off + len), failed_(std::move(failed)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once off_ reaches end_ the reader reports ErrEOF, so no byte past the stretch is ever read.
    if (off_ >= end_) return base::ErrEOF;
    // Clamps the request to what is left of the stretch: with 30 bytes at 30 and a 16384-byte
    // buffer, off_ is 30 and end_ 60, so n becomes 30.
    n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - off_));
    auto got = src_.ReadAt(buf, n, off_);
    if (!got.ok()) {
      // An ErrEOF from the source inside the stretch means the source is shorter than the size the
      // push was given; a 50-byte source read for the chunk 30-59 gives "it ends at byte 50,
      // before 60".
      base::Error err = base::Is(got.error(), base::ErrEOF)
                            ? base::Errorf("reading the blob: it ends at byte %d, before %d", off_, end_)
                            : base::Errorf("reading the blob: %w", got.error());
      *failed_ = err;
      return err;
    }
    // Advances by what was actually read, so a short read is allowed and the next Read continues
    // from there.
    off_ += static_cast<int64_t>(*got);
    return *got;
  }

 private:
  const platform::ReaderAt& src_;
  int64_t off_, end_;
  std::shared_ptr<base::Error> failed_;
};

// The factory builds a new SectionReader that starts again at off each time the body is asked for,
// so a resent request carries exactly the same bytes. src is captured by reference and must
// outlive every send of the body.
httpx::RequestBody SectionBody(const platform::ReaderAt& src, int64_t off, int64_t len,
                               const std::shared_ptr<base::Error>& failed) {
  return httpx::RequestBody::Source(
      [&src, off, len, failed]() -> base::Result<std::unique_ptr<base::Reader>> {
        return std::unique_ptr<base::Reader>(std::make_unique<SectionReader>(src, off, len, failed));
      },
      len);
}

// Accepts only a non-empty run of ASCII digits, which rejects signs, inner spaces and "+5" before
// ParseDecimal runs.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number that fits int64; false when it does not.
bool ParseDecimal(std::string_view s, int64_t& out) {
  // Callers pass only strings that Digits accepted. The check keeps v*10+d within int64: for
  // "9223372036854775807", (max-7)/10 equals v before the last digit, so the value still fits.
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// A positive limit header; 0 when missing, malformed or not above 0.
int64_t Limit(const httpx::Response& resp, const char* name) {
  // Surrounding whitespace is trimmed; a missing header gives an empty string, which Digits
  // rejects.
  std::string v(base::TrimSpace(resp.Header.Get(name)));
  int64_t n = 0;
  // A header of "0" parses but is returned as 0 too, which callers read as "not announced".
  if (!Digits(v) || !ParseDecimal(v, n)) return 0;
  return n;
}

}  // namespace

std::string OutOfOrderError::Message() const {
  // Committed is -1 when the 416 came without a usable Range.
  if (Committed >= 0) return base::Sprintf("the registry refused the chunk (416): it holds %d bytes", Committed);
  return "the registry refused the chunk (416): it is not the next one";
}

base::Result<int64_t> ParseRange(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  // A blank value means the upload holds nothing.
  if (v.empty()) return int64_t{0};
  auto dash = v.find('-');
  // Only the outer whitespace was trimmed, so "0 - 5", "bytes=0-99" and "0-99/200" all fail here.
  if (dash == std::string_view::npos || !Digits(v.substr(0, dash)) || !Digits(v.substr(dash + 1))) {
    return base::Errorf("invalid Range %q: want 0-<last byte>", value);
  }
  int64_t start = 0, last = 0;
  // A last byte of INT64_MAX is refused because last+1 would overflow; "0-9223372036854775806"
  // still gives INT64_MAX.
  if (!ParseDecimal(v.substr(0, dash), start) || !ParseDecimal(v.substr(dash + 1), last) ||
      last == std::numeric_limits<int64_t>::max()) {
    return base::Errorf("invalid Range %q: number out of range", value);
  }
  // An upload always grows from byte 0, so "5-99" is refused rather than read as 95 bytes.
  if (start != 0) return base::Errorf("invalid Range %q: an upload range starts at 0", value);
  return last + 1;
}

std::string FormatContentRange(int64_t offset, int64_t length) {
  // The last byte is inclusive, so length must be at least 1: 100 bytes at 0 give "0-99".
  return std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

int64_t EffectiveChunk(int64_t wanted, int64_t minimum, int64_t maximum) {
  // The registry's minimum raises the wanted size first, and then a positive maximum caps it, so
  // the maximum wins: wanted 8, minimum 10 and maximum 5 give 10 and then 5.
  int64_t chunk = std::max(wanted, minimum);
  if (maximum > 0 && maximum < chunk) chunk = maximum;
  // The floor of 1 keeps a wanted size of 0 from producing empty chunks.
  return std::max<int64_t>(chunk, 1);
}

bool Recoverable(const base::Error& err, bool at_finish) {
  // A refused chunk and a request that got no answer can be retried at any point by asking where
  // the upload stands.
  if (base::IsKind<OutOfOrderError>(err) || base::IsKind<TransportError>(err)) return true;
  // A 404 is only retried at the finish, where it can mean the registry forgot the upload.
  return at_finish && StatusOf(err) == 404;
}

void Upload::readChunkLimits(const httpx::Response& resp) {
  // Only positive values replace a limit, so a response without these headers keeps the limits
  // learned earlier.
  if (int64_t n = Limit(resp, "OCI-Chunk-Min-Length"); n > 0) min_chunk_ = n;
  if (int64_t n = Limit(resp, "OCI-Chunk-Max-Length"); n > 0) max_chunk_ = n;
}

base::Error Upload::follow(const base::url::URL& request, const httpx::Response& resp) {
  // With no Location the upload keeps its current address.
  if (!resp.Header.Has("Location")) return {};
  // A relative Location is resolved against the URL that was requested; on a resolution error loc_
  // stays as it was.
  auto u = ResolveLocation(request, resp.Header.Get("Location"));
  if (!u.ok()) return u.error();
  loc_ = std::move(*u);
  return {};
}

base::Result<UploadStatus> Upload::Status(const base::Context& ctx) {
  // A copy, because follow must resolve against the URL that was requested even after loc_
  // changes.
  base::url::URL at = loc_;
  auto resp = c_->Send(ctx, {.URL = at, .Repo = name_});
  if (!resp.ok()) return resp.error();
  // An unknown upload is no error: Found stays false and Committed 0, and the caller decides
  // whether to start over.
  if (resp->StatusCode == 404) {
    Client::Drain(*resp);
    return UploadStatus{};
  }
  if (resp->StatusCode >= 400) return base::Errorf("querying the upload: %w", c_->Fail(*resp));
  // Only 200 and 204 count as a status answer; anything else below 400 is reported as unexpected.
  if (resp->StatusCode != 200 && resp->StatusCode != 204) return Client::Unexpected(*resp, "querying the upload");
  Client::Drain(*resp);
  std::string range = resp->Header.Get("Range");
  auto committed = ParseRange(range);
  if (!committed.ok()) return base::Errorf("querying the upload: %w", committed.error());
  UploadStatus st{.Committed = *committed, .Found = true};
  // "0-0" parses to 1, but registries send it for both an empty upload and a one-byte one, so
  // Committed is reset to 0 and flagged for the caller.
  if (base::TrimSpace(range) == "0-0") st = {.Committed = 0, .Found = true, .MaybeOneMore = true};
  // The Location is followed and the limits read only after the Range was accepted.
  if (base::Error err = follow(at, *resp)) return err;
  readChunkLimits(*resp);
  return st;
}

base::Result<int64_t> Upload::PatchChunk(const base::Context& ctx, const platform::ReaderAt& src, int64_t offset,
                                         int64_t length) {
  // Refuses an empty chunk or a negative offset before anything is sent.
  if (length <= 0 || offset < 0) return base::Errorf("invalid chunk: %d bytes at offset %d", length, offset);
  base::url::URL at = loc_;
  // Any read failure of the body lands in this slot.
  auto failed = std::make_shared<base::Error>();
  Call call{.Method = "PATCH", .URL = at, .Repo = name_, .Body = SectionBody(src, offset, length, failed)};
  call.Header.Set("Content-Type", "application/octet-stream");
  // A chunk of 30 bytes at 30 is sent as "30-59".
  call.Header.Set("Content-Range", FormatContentRange(offset, length));
  auto resp = c_->Send(ctx, call);
  // The read error is checked before the send result. A local read failure would otherwise surface
  // as a failed send and could be retried as a lost connection; returned this way it is not
  // Recoverable, and the push ends.
  if (*failed) {
    if (resp.ok()) Client::Drain(*resp);
    return *failed;
  }
  if (!resp.ok()) return resp.error();
  // For a 416 a malformed Range is ignored and Committed stays -1, which makes the recovery ask
  // the status.
  if (resp->StatusCode == 416) {
    Client::Drain(*resp);
    int64_t committed = -1;
    if (resp->Header.Has("Range")) {
      if (auto n = ParseRange(resp->Header.Get("Range")); n.ok()) committed = *n;
    }
    // The Location of a refusal is followed too, so the next request goes to the address the
    // registry gave last.
    if (base::Error err = follow(at, *resp)) return err;
    return base::Error(std::make_shared<OutOfOrderError>(committed));
  }
  if (resp->StatusCode == 202) {
    Client::Drain(*resp);
    int64_t committed = offset + length;
    // Without a Range the chunk counts as accepted whole (offset+length); a malformed Range is
    // returned as an error that is not Recoverable.
    if (resp->Header.Has("Range")) {
      auto n = ParseRange(resp->Header.Get("Range"));
      if (!n.ok()) return base::Errorf("uploading a chunk: %w", n.error());
      committed = *n;
    }
    if (base::Error err = follow(at, *resp)) return err;
    readChunkLimits(*resp);
    // The count is returned unchecked; Pusher::Run compares it with the offset and the size.
    return committed;
  }
  // Error codes such as DIGEST_INVALID and the 404 status stay readable through the wrapping for
  // Pusher's checks.
  if (resp->StatusCode >= 400) return base::Errorf("uploading a chunk: %w", c_->Fail(*resp));
  return Client::Unexpected(*resp, "uploading a chunk");
}

base::Error Upload::Finalize(const base::Context& ctx, const platform::Digest& digest, const platform::ReaderAt& src,
                             int64_t offset, int64_t length) {
  // A malformed digest is refused before any request.
  if (auto d = ParseDigest(digest.String()); !d.ok()) return d.error();
  // The query is decoded and written once: values the registry escaped (its
  // upload state) are not escaped twice.
  base::url::URL u = loc_;
  // Keeps whatever query the registry put in its Location and adds the digest beside it.
  base::url::Values q = u.Query();
  q.Set("digest", digest.String());
  u.raw_query = q.Encode();
  u.force_query = false;
  auto failed = std::make_shared<base::Error>();
  Call call{.Method = "PUT", .URL = u, .Repo = name_};
  // With nothing left to send, the PUT has no body and no Content-Type.
  if (length > 0) {
    call.Body = SectionBody(src, offset, length, failed);
    call.Header.Set("Content-Type", "application/octet-stream");
  }
  auto resp = c_->Send(ctx, call);
  if (*failed) {
    if (resp.ok()) Client::Drain(*resp);
    return *failed;
  }
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode >= 400) return base::Errorf("finishing the upload: %w", c_->Fail(*resp));
  // Only 201 counts as a finished upload.
  if (resp->StatusCode != 201) return Client::Unexpected(*resp, "finishing the upload");
  Client::Drain(*resp);
  // The stored digest is checked only when the header is present, and it must match exactly. The
  // registry's value is stripped of control characters before it goes into the message.
  if (resp->Header.Has("Docker-Content-Digest")) {
    std::string stored = resp->Header.Get("Docker-Content-Digest");
    if (stored != digest.String()) {
      return base::Errorf("finishing the upload: the registry stored %s, expected %s", base::StripControl(stored),
                          digest.String());
    }
  }
  return {};
}

base::Result<Upload> Client::StartUpload(const base::Context& ctx, const std::string& repo) {
  if (base::Error err = CheckName(repo)) return err;
  // Uploads of a repository start at /v2/<repo>/blobs/uploads/.
  base::url::URL at = Endpoint("/v2/" + repo + "/blobs/uploads/");
  auto resp = Send(ctx, {.Method = "POST", .URL = at, .Repo = repo});
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode >= 400) return base::Errorf("starting the upload: %w", Fail(*resp));
  if (resp->StatusCode != 202) return Unexpected(*resp, "starting the upload");
  Drain(*resp);
  // The Location of the 202 becomes the upload's address; a Location on another origin ends the
  // start with ResolveLocation's error.
  auto loc = ResolveLocation(at, resp->Header.Get("Location"));
  if (!loc.ok()) return base::Errorf("starting the upload: %w", loc.error());
  Upload up(this, repo, std::move(*loc));
  // The limits announced with the POST apply from the first chunk on.
  up.readChunkLimits(*resp);
  return up;
}

base::Result<ResumedUpload> Client::ResumeUpload(const base::Context& ctx, const std::string& repo,
                                                 const std::string& location) {
  if (base::Error err = CheckName(repo)) return err;
  std::string prefix = "/v2/" + repo + "/blobs/uploads/";
  // Resolving against the repository's upload prefix lets a bare path or a relative location be
  // taken up.
  auto u = ResolveLocation(Endpoint(prefix), location);
  if (!u.ok()) return u.error();
  // The escaped path must lie under this repository's upload prefix: "/v2/other/blobs/uploads/u1"
  // is refused for "team/app" before any request is sent.
  if (!u->EscapedPath().starts_with(prefix)) {
    return base::Errorf("the upload location %q is not an upload of %q", location, repo);
  }
  Upload up(this, repo, std::move(*u));
  // A failed status ends the resume; a 404 does not, and only leaves the result without an Upload.
  auto st = up.Status(ctx);
  if (!st.ok()) return st.error();
  ResumedUpload out{.Status = *st};
  // When the registry no longer knows the location, the status is still returned, so the caller
  // can tell a forgotten upload from an error.
  if (st->Found) out.Upload = std::move(up);
  return out;
}

namespace {

// The working state of one PushBlob call.
class Pusher {
 public:
  // Holds references to PushBlob's arguments, so a Pusher lives only within that call.
  Pusher(Client& c, const base::Context& ctx, const std::string& repo, const platform::ReaderAt& src, int64_t size,
         const platform::Digest& digest)
      : c_(c), ctx_(ctx), repo_(repo), src_(src), size_(size), digest_(digest) {}

  PushResult Run(int64_t wanted, const PushOptions& o);

 private:
  // kGoOn continues the loop; kHeld means the registry already has the blob and nothing more needs
  // sending.
  enum class Next { kGoOn, kHeld };
  base::Error start();
  base::Result<Next> recover(const base::Error& failure, bool at_finish);
  PushResult end(base::Error err) { return {report_, std::move(err)}; }

  Client& c_;
  const base::Context& ctx_;
  const std::string& repo_;
  const platform::ReaderAt& src_;
  int64_t size_;
  const platform::Digest& digest_;

  // Stays empty until start or a successful resume sets it.
  std::optional<Upload> up_;
  // The byte count the push believes the upload holds, and so the offset of the next chunk.
  int64_t offset_ = 0;
  int64_t sent_ = 0;  // bytes offered in chunks over the whole push
  // Recoveries since the last chunk that moved the upload forward.
  int in_row_ = 0;
  // Set when the push moves to a count it did not itself see accepted; only then does a
  // DIGEST_INVALID at the finish start a new upload.
  bool adopted_ = false;  // the upload may hold bytes this call did not see accepted
  PushReport report_;
};

// A fresh upload holds nothing, so offset_ and adopted_ are reset; in_row_ is kept, so a new
// upload does not end a run of recoveries.
base::Error Pusher::start() {
  auto up = c_.StartUpload(ctx_, repo_);
  if (!up.ok()) return up.error();
  up_ = std::move(*up);
  offset_ = 0;
  adopted_ = false;
  report_.Location = up_->Location();
  return {};
}

base::Result<Pusher::Next> Pusher::recover(const base::Error& failure, bool at_finish) {
  // A canceled context ends the push with its own error, and no recovery is counted.
  if (ctx_.Done()) return ctx_.Err();
  ++report_.Recoveries;
  // The counter is raised before the comparison, so with a limit of 8 the ninth recovery in a row
  // gives up, and Recoveries reads 9.
  if (++in_row_ > kMaxRecoveriesInARow) {
    return base::Errorf("giving up after %d recoveries: %w", kMaxRecoveriesInARow, failure);
  }
  int64_t committed = -1;
  bool found = false;
  // A 416 that named a count needs no status request.
  if (auto ooo = base::As<OutOfOrderError>(failure); ooo && ooo->Committed >= 0) {
    committed = ooo->Committed;
    found = true;
  } else {
    // A status that fails ends the push with both errors.
    auto st = up_->Status(ctx_);
    if (!st.ok()) return base::Errorf("%w (and the upload status failed: %w)", failure, st.error());
    found = st->Found;
    committed = st->Committed;
    if (st->MaybeOneMore) {
      // "0-0": nothing or one byte. Keep the one byte only when it was seen
      // accepted; otherwise start at 0 and let a digest refusal start over.
      if (offset_ == 1) {
        committed = 1;
      } else {
        // A count of 0 is then followed, yet the upload may hold a byte the push never sent, so a
        // later digest refusal may start over.
        adopted_ = true;
      }
    }
  }
  // A count the push can use resumes there, even below offset_. For example, with offset_ at 30
  // and a registry holding 41, the push goes on at 41 and marks the bytes as adopted.
  if (found && committed <= size_) {
    if (committed > offset_) adopted_ = true;
    offset_ = committed;
    return Next::kGoOn;
  }
  // At the finish, a forgotten upload may mean the registry already stored the blob, so its
  // presence is checked first. A failed check falls through to a new upload.
  if (at_finish) {
    auto has = c_.BlobExists(ctx_, repo_, digest_);
    if (has.ok() && has->Exists) return Next::kHeld;
  }
  // With a limit of 2, a third new upload ends the push.
  if (++report_.NewUploads > kMaxNewUploads) {
    return base::Errorf("giving up after %d new uploads: %w", kMaxNewUploads, failure);
  }
  // start resets offset_ to 0.
  if (base::Error err = start()) return err;
  return Next::kGoOn;
}

PushResult Pusher::Run(int64_t wanted, const PushOptions& o) {
  // A location that cannot be taken up as it stands, because it is unknown or holds more than the
  // blob, falls through to a fresh start that is not counted in NewUploads.
  if (!o.Resume.empty()) {
    auto r = c_.ResumeUpload(ctx_, repo_, o.Resume);
    if (!r.ok()) return end(r.error());
    if (r->Upload && r->Status.Committed <= size_) {
      up_ = std::move(r->Upload);
      offset_ = r->Status.Committed;
      report_.Resumed = true;
      // Bytes already held, or an ambiguous "0-0", were not seen accepted by this call.
      adopted_ = offset_ > 0 || r->Status.MaybeOneMore;
      report_.Location = up_->Location();
    }
  }
  if (!up_) {
    if (base::Error err = start()) return end(err);
  }
  // Caps what the chunks may offer at four times the blob plus four chunks: 520 bytes for 100
  // bytes in chunks of 30. For sizes above INT64_MAX/8 there is no cap, so the product cannot
  // overflow.
  const int64_t budget =
      size_ > std::numeric_limits<int64_t>::max() / 8 ? std::numeric_limits<int64_t>::max() : 4 * size_ + 4 * wanted;
  for (;;) {
    // Recomputed on every pass because any response may announce new limits.
    int64_t chunk = EffectiveChunk(wanted, up_->MinChunk(), up_->MaxChunk());
    int64_t remaining = size_ - offset_;
    // Only a stretch strictly shorter than what is left goes as a PATCH. The rest always travels
    // in the PUT: 20 MiB in 8 MiB chunks gives two PATCHes and a PUT of 4 MiB, and exactly 8 MiB
    // goes up in the PUT alone.
    if (chunk < remaining) {
      // Each accepted chunk ends a run of recoveries, so a registry that
      // accepts chunks and then takes them back could keep us sending for
      // ever: the whole push offers at most four times the blob.
      if (sent_ > budget - chunk) {
        return end(
            base::Errorf("giving up: the registry keeps taking back bytes it had accepted (%d bytes sent for "
                         "a blob of %d)",
                         sent_, size_));
      }
      // Counted when offered, whether or not the registry accepts it.
      sent_ += chunk;
      auto committed = up_->PatchChunk(ctx_, src_, offset_, chunk);
      base::Error failure;
      if (!committed.ok()) {
        // Any other failure ends the push with the report as it stands.
        if (!Recoverable(committed.error(), false)) return end(committed.error());
        failure = committed.error();
      } else if (*committed <= offset_ || *committed > size_) {
        // A chunk that moved nothing is no accepted chunk: it neither counts
        // nor ends a run of recoveries, so such a registry cannot loop us.
        report_.Location = up_->Location();
        // A Range of "0-29" after a chunk at 30, or of "0-100" for a 100-byte blob, lands here.
        failure = base::Errorf("the registry reports %d bytes after a chunk at %d", *committed, offset_);
      } else {
        // Only a chunk that moved the upload forward counts, ends the run of recoveries and
        // reports progress; the final PUT reports none.
        ++report_.Chunks;
        in_row_ = 0;
        report_.Location = up_->Location();
        offset_ = *committed;
        if (o.Progress) o.Progress(offset_, size_);
        continue;
      }
      // Whether recover resumes at a count or starts a new upload, the loop picks the chunk size
      // again.
      auto next = recover(failure, false);
      if (!next.ok()) return end(next.error());
      continue;
    }
    // remaining may be 0 when the upload already holds every byte.
    base::Error err = up_->Finalize(ctx_, digest_, src_, offset_, remaining);
    if (!err) {
      report_.Location = up_->Location();
      return end({});
    }
    // A digest refusal starts over only when adopted bytes may be the cause. It bypasses recover
    // and so adds no recovery, but it counts toward the same limit of new uploads; without adopted
    // bytes the refusal is returned.
    if (CodeOf(err) == "DIGEST_INVALID" && adopted_ && report_.NewUploads < kMaxNewUploads) {
      ++report_.NewUploads;
      if (base::Error e = start()) return end(e);
      continue;
    }
    // A 404 at the finish is Recoverable; other failures end the push.
    if (!Recoverable(err, true)) return end(err);
    auto next = recover(err, true);
    if (!next.ok()) return end(next.error());
    // The blob is there, so no upload location is worth keeping.
    if (*next == Next::kHeld) {
      report_.Location.clear();
      return end({});
    }
  }
}

}  // namespace

PushResult Client::PushBlob(const base::Context& ctx, const std::string& repo, const platform::ReaderAt& src,
                            int64_t size, const platform::Digest& digest, const PushOptions& o) {
  // Every check here runs before any request is sent.
  if (base::Error err = CheckName(repo)) return {{}, err};
  if (auto d = ParseDigest(digest.String()); !d.ok()) return {{}, d.error()};
  if (size < 0) return {{}, base::Errorf("invalid blob size %d", size)};
  if (size == 0) return {{}, ErrEmptyBlob};
  // The call's chunk size wins, then the client's, then 8 MiB; values below 1 are skipped.
  int64_t wanted = o.ChunkSize >= 1 ? o.ChunkSize : o_.ChunkSize >= 1 ? o_.ChunkSize : kDefaultChunkSize;
  return Pusher(*this, ctx, repo, src, size, digest).Run(wanted, o);
}

}  // namespace tav::ociutil
