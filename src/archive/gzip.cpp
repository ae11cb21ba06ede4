#include "archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/archive.h"
#include "base/format.h"

namespace tav::archive {
namespace {

base::Error Fault(GzipError::Kind kind, std::string detail = "") {
  return base::Error(std::make_shared<GzipError>(kind, std::move(detail)));
}

}  // namespace

std::string GzipError::Message() const {
  switch (kind_) {
    case Kind::kUnexpectedEOF: return "gzip: unexpected end of data";
    case Kind::kTooLarge: return "the decompressed data is larger than " + detail_ + " bytes";
    case Kind::kData: return "gzip: " + (detail_.empty() ? std::string("invalid data") : detail_);
    default: return "gzip: " + detail_;
  }
}

bool GzipError::Is(const base::Error& target) const {
  return target == (kind_ == Kind::kTooLarge ? ErrTooLarge : ErrCorrupt);
}

struct GzipReader::State {
  State(base::Reader& raw, int64_t max, std::size_t buffer)
      : raw(raw), max(max), in(std::max<std::size_t>(buffer, 16), '\0') {
    std::memset(&z, 0, sizeof z);
  }
  ~State() {
    if (init) inflateEnd(&z);
  }

  // Why the bytes before next_in are no gzip member header; "" when they
  // can start one (the third byte, when there is one, names deflate).
  // The words are zlib's: it judges the method only once it has the flags
  // byte after it, so a header that ends before then is cut short.
  std::string HeaderFault() const {
    if (z.avail_in < 2) return "unexpected end of data";
    if (z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) return "incorrect header check";
    if (z.avail_in >= 3 && z.next_in[2] != 8) {
      return z.avail_in >= 4 ? "unknown compression method" : "unexpected end of data";
    }
    return "";
  }

  // Appends more raw bytes after what is unread; ErrEOF once raw has
  // ended, without reading it again.
  base::Error Fill() {
    if (eof) return base::ErrEOF;
    std::size_t keep = z.avail_in;
    if (keep > 0 && z.next_in != reinterpret_cast<Bytef*>(in.data())) std::memmove(in.data(), z.next_in, keep);
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    if (keep == in.size()) return {};
    auto got = raw.Read(in.data() + keep, in.size() - keep);
    if (!got.ok()) {
      if (base::Is(got.error(), base::ErrEOF)) eof = true;
      return got.error();
    }
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(keep + *got);
    return {};
  }

  base::Error Start() {
    if (base::Error err = Fill()) {
      if (base::Is(err, base::ErrEOF)) return Fault(GzipError::Kind::kUnexpectedEOF);
      return err;
    }
    while (z.avail_in < 10) {
      if (base::Error err = Fill(); err) {
        if (base::Is(err, base::ErrEOF)) {
          if (z.avail_in >= 2 && !HeaderFault().empty()) return Fault(GzipError::Kind::kHeader, HeaderFault());
          return Fault(GzipError::Kind::kUnexpectedEOF);
        }
        return err;
      }
    }
    if (std::string fault = HeaderFault(); !fault.empty()) return Fault(GzipError::Kind::kHeader, fault);
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Errorf("gzip: cannot start the decompressor");
    init = true;
    return {};
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) {
    if (done) return base::ErrEOF;
    if (n == 0) return std::size_t{0};
    for (;;) {
      if (z.avail_in == 0) {
        if (base::Error err = Fill()) {
          if (!base::Is(err, base::ErrEOF)) return err;
          // The input has ended, but a call that filled its output may
          // have left more: that comes (or a fault in it) before the end.
          if (!full) return Fault(GzipError::Kind::kUnexpectedEOF);
        }
      }
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1 << 20));
      int rc = inflate(&z, Z_NO_FLUSH);
      full = z.avail_out == 0;
      std::size_t got = static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - buf);
      out += static_cast<int64_t>(got);
      if (out > max) return Fault(GzipError::Kind::kTooLarge, base::Sprintf("%d", max));
      if (rc == Z_STREAM_END) {
        // Another member may follow; anything else after the end is refused.
        // Its header is judged on its first ten bytes (or all there are),
        // however few bytes one read of raw gives.
        while (z.avail_in < 10) {
          if (base::Error err = Fill()) {
            if (!base::Is(err, base::ErrEOF)) return err;
            break;
          }
        }
        if (z.avail_in == 0) {
          done = true;
          if (got > 0) return got;
          return base::ErrEOF;
        }
        if (std::string fault = HeaderFault(); !fault.empty()) return Fault(GzipError::Kind::kHeader, fault);
        inflateReset(&z);
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_DATA_ERROR) {
        std::string msg = z.msg ? z.msg : "";
        // zlib's words for a CRC-32 or length that does not match.
        if (msg.find("check") != std::string::npos) return Fault(GzipError::Kind::kChecksum, msg);
        return Fault(GzipError::Kind::kData, msg);
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fault(GzipError::Kind::kData);
      if (got > 0) return got;
    }
  }

  base::Reader& raw;
  int64_t max;
  std::string in;
  z_stream z;
  bool started = false;
  base::Error start_err;
  bool init = false;
  bool eof = false;   // raw has ended
  bool full = false;  // the last inflate filled all of its output
  bool done = false;
  int64_t out = 0;
};

GzipReader::GzipReader(base::Reader& raw, int64_t max, std::size_t buffer)
    : s_(std::make_unique<State>(raw, max, buffer)) {}
GzipReader::~GzipReader() = default;

base::Error GzipReader::Start() {
  if (!s_->started) {
    s_->started = true;
    s_->start_err = s_->Start();
  }
  return s_->start_err;
}

base::Result<std::size_t> GzipReader::Read(char* buf, std::size_t n) {
  if (base::Error err = Start()) return err;
  return s_->Read(buf, n);
}

int64_t GzipReader::Count() const { return s_->out; }

}  // namespace tav::archive
