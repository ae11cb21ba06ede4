// Byte streams. A Writer takes whole messages: redaction and other filters
// work on what one Write carries, so callers write a message in one call.
// Whole texts are read with a cap: ReadAll (all of it, or an error past the
// cap) and ReadPrefix (the start of it), whatever the stream (an HTTP body
// included); a file by its path through platform/readfile.h.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tav::base {

// "EOF": the end of a stream.
extern const Error& ErrEOF;

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Error Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; at the end, 0 bytes and ErrEOF.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // The rest of the stream without a copy, when all of it is in memory
  // already, none of it was read and it is at most limit bytes; the reader
  // is at its end then. Nothing otherwise (the default): read it as usual.
  // ReadAll and ReadPrefix ask first (an HTTP body that arrived whole).
  virtual std::optional<std::string> TakeRest(std::size_t /*limit*/) { return std::nullopt; }
};

// Collects what is written; safe to share between threads.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    buf_.append(data);
    return {};
  }
  std::string str() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads to the end; more than max bytes is a TooLargeError, "larger than
// <max> bytes". A read failure is returned as it is. expected sizes the
// text once, as ReadPrefix's does.
Result<std::string> ReadAll(Reader& r, std::size_t max, std::size_t expected = 0);

// ReadAll's error past its cap. A caller that words the cap its own way
// asks for the kind: `if (base::IsKind<base::TooLargeError>(err)) ...`.
class TooLargeError : public ErrorNode {
 public:
  explicit TooLargeError(std::size_t max) : max_(max) {}
  std::string Message() const override;
  std::size_t Max() const { return max_; }

 private:
  std::size_t max_;
};

// Reads at most max bytes of r; what lies beyond is left unread and is no
// error. A read failure is returned as it is. expected (a length announced
// for the stream, when known) sizes the text once, up to a few MiB; a wrong
// figure costs only a copy.
Result<std::string> ReadPrefix(Reader& r, std::size_t max, std::size_t expected = 0);

}  // namespace tav::base
