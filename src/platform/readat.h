// Random-access reads of a file the user named, for uploads that send a
// stretch of it again after a failure.
//
//   auto f = platform::OpenRegularAt(path);   // never blocks on a FIFO
//   if (!f.ok()) return f.error();            // "open <path>: ..."
//   auto n = (*f)->ReadAt(buf, sizeof buf, offset);
//   auto head = platform::ReadFullAt(**f, 0, 512);   // short only at the end
//   platform::StreamAt stream(**f, (*f)->Size());     // the same file as a base::Reader
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace tav::platform {

// Reads at an offset without moving any shared position, so several readers
// over one source do not disturb each other.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at off; at or past the end, 0 bytes and ErrEOF.
  virtual base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const = 0;
};

// Bytes held in memory.
class BytesAt : public ReaderAt {
 public:
  explicit BytesAt(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override;
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
};

// A regular file open for reading.
class FileAt : public ReaderAt {
 public:
  FileAt(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~FileAt() override;
  FileAt(const FileAt&) = delete;
  FileAt& operator=(const FileAt&) = delete;
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override;
  // The size when it was opened.
  int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
};

// The first size bytes of r, read front to back as a stream; it ends
// early where r ends.
class StreamAt : public base::Reader {
 public:
  StreamAt(const ReaderAt& r, int64_t size) : r_(r), size_(size) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  const ReaderAt& r_;
  int64_t size_;
  int64_t off_ = 0;
};

// n bytes at off of r; fewer only where r ends. The room for n bytes is
// taken at once: the caller caps n.
base::Result<std::string> ReadFullAt(const ReaderAt& r, int64_t off, int64_t n);

// Opens path (following links) when it is a regular file. The open does not
// wait for a FIFO's writer; a FIFO, device, socket or directory is refused
// with "open <path>: not a regular file".
base::Result<std::unique_ptr<FileAt>> OpenRegularAt(const std::string& path);

}  // namespace tav::platform
