// Opening a file for reading. Every open for reading in the program goes
// through here: OpenRead for a file read from start to end (whatever kind
// of file the user named), OpenRegularAt (platform/readat.h) for a regular
// file read at offsets, ReadWholeFile (platform/readfile.h) for a small file
// of the program's own. The file comes with the facts read from the open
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
#include "platform/patherror.h"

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

// Opens path for reading (following links) and reads its facts. Like
// open(2), a FIFO waits for its writer. Errors (PathError): "open <path>:
// <reason>" or "stat <path>: <reason>"; ReasonOf gives the reason alone.
base::Result<ReadFile> OpenRead(const std::string& path);

}  // namespace tav::platform
