// Readers and writers over file descriptors, and waiting for descriptors.
// None of them owns its descriptor.
#pragma once

#include <chrono>
#include <mutex>
#include <span>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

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

// One descriptor to wait for, and what the wait found.
struct FdWait {
  enum class Until {
    kReadable,    // something to read, or the end
    kWritable,    // room to write
    kPeerClosed,  // a socket's other end closed its side; nothing is read
  };
  int fd = -1;
  Until until = Until::kReadable;
  // Set by WaitFds: what was waited for came, or the descriptor ended.
  bool ready = false;
  // Set by WaitFds: the other end closed (a pipe's writer or reader, a
  // socket's peer) or the descriptor failed.
  bool ended = false;
};

// Waits until one of fds is ready or timeout has passed (a negative timeout:
// no limit), and answers how many are ready: 0 when the time passed. A
// signal does not end the wait early.
base::Result<int> WaitFds(std::span<FdWait> fds, std::chrono::milliseconds timeout);

// Waits until fd has something to read (or its end), or until ctx ends:
// then ctx's error.
base::Error WaitReadable(const base::Context& ctx, int fd);

}  // namespace tav::platform
