// A file opened for reading together with the facts read from the open
// descriptor, so that what is checked is what is then read.
//
//   auto f = platform::OpenRead(path);
//   if (!f.ok()) return f.error();            // "open <path>: <reason>"
//   if (!f->Regular()) ...
//   auto n = f->Read(buf, sizeof buf);        // ErrEOF at the end
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace tav::platform {

class ReadFile : public base::Reader {
 public:
  ReadFile() = default;
  ReadFile(int fd, std::string path, mode_t mode, int64_t size)
      : fd_(fd), path_(std::move(path)), mode_(mode), size_(size) {}
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile() override;

  bool Regular() const;
  int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  mode_t mode_ = 0;
  int64_t size_ = 0;
};

// Opens path for reading (following links) and reads its facts. Errors:
// "open <path>: <reason>" or "stat <path>: <reason>".
base::Result<ReadFile> OpenRead(const std::string& path);

// The operating system's reason of a failed OpenRead, without the path.
std::string ReasonOf(const base::Error& err);

}  // namespace tav::platform
