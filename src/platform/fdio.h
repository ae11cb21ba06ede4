// Readers and writers over file descriptors. Neither owns its descriptor.
#pragma once

#include <mutex>
#include <string>

#include "base/io.h"

namespace tav::platform {

// Writes every byte of each Write to fd, retrying after signals and short
// writes. Writes from several threads are serialised, so one Write is never
// interleaved with another.
class FdWriter : public base::Writer {
 public:
  // name is used in error texts ("write /dev/stdout: Broken pipe").
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
  std::mutex mu_;
};

// Reads from fd, retrying after signals; the end of the stream is ErrEOF.
class FdReader : public base::Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

}  // namespace tav::platform
