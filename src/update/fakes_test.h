// A scripted release channel for the tests of this package: answers by
// URL, records what was asked, and can serve large bodies without holding
// them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "update/release.h"

namespace tav::update::testing {

// A body of n bytes of 'x' made as it is read.
class FillReader : public base::Reader {
 public:
  explicit FillReader(int64_t n) : left_(n) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (left_ == 0) return base::ErrEOF;
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(buf, 'x', k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
};

// Hands on src, then fails with err where src ends.
class BreakingReader : public base::Reader {
 public:
  BreakingReader(std::unique_ptr<base::Reader> src, base::Error err) : src_(std::move(src)), err_(std::move(err)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = src_->Read(buf, n);
    if (!got.ok() && base::Is(got.error(), base::ErrEOF)) return err_;
    return got;
  }

 private:
  std::unique_ptr<base::Reader> src_;
  base::Error err_;
};

struct Answer {
  int Status = 200;
  std::string Body;
  int64_t Fill = -1;  // >= 0: a generated body of this many bytes instead
  base::Error Break;  // set: the body fails with it where it would end
};

class FakeDoer : public Doer {
 public:
  void On(const std::string& url, Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[url] = std::move(a);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }
  base::Result<hostinfo::Response> Do(const base::Context&, const hostinfo::Request& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(req.URL);
    hostinfo::Response resp;
    auto it = answers_.find(req.URL);
    if (it == answers_.end()) {
      resp.Status = 404;
      resp.Body = std::make_unique<base::StringReader>("not here");
      return resp;
    }
    resp.Status = it->second.Status;
    if (it->second.Fill >= 0) {
      resp.Body = std::make_unique<FillReader>(it->second.Fill);
    } else {
      resp.Body = std::make_unique<base::StringReader>(it->second.Body);
    }
    if (it->second.Break) resp.Body = std::make_unique<BreakingReader>(std::move(resp.Body), it->second.Break);
    return resp;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> asked_;
};

struct Entry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  int64_t declared = -1;  // -1: the data's size
};

// Writes a tar.gz or zip archive of the entries.
inline void MakeArchive(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (path.size() > 4 && path.substr(path.size() - 4) == ".zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, "/etc/passwd");
    int64_t size = e.type == AE_IFREG ? static_cast<int64_t>(e.data.size()) : 0;
    archive_entry_set_size(ae, e.declared >= 0 ? e.declared : size);
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (size > 0) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace tav::update::testing
