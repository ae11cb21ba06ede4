// An input that runs a function once, before its first read, then gives its
// text: an interrupt that arrives while a question waits for its answer.
//
//   auto in = std::make_shared<testutil::HookInput>("y\n", [&] { cancel(); });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "iostreams/iostreams.h"

namespace tav::testutil {

class HookInput : public iostreams::Input {
 public:
  HookInput(std::string text, std::function<void()> before)
      : inner_(iostreams::IOStreams::Test(std::move(text)).ios->In), before_(std::move(before)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    hook();
    return inner_->Read(buf, n);
  }
  base::Result<std::string> ReadLine(std::size_t max) override {
    hook();
    return inner_->ReadLine(max);
  }
  int Fd() const override { return -1; }

 private:
  void hook() {
    if (before_) std::exchange(before_, nullptr)();
  }
  std::shared_ptr<iostreams::Input> inner_;
  std::function<void()> before_;
};

}  // namespace tav::testutil
