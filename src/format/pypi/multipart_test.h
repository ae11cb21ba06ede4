// A multipart/form-data reader for the tests, written apart from the
// writer in upload.cpp, so that a body is checked by a second reading.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace tav::pypi::testing {

// A multipart/form-data reader written apart from the writer: the parts in
// order, each as (name, filename, content type, value).
struct Part {
  std::string name, filename, type, value;
};
inline std::vector<Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  std::string delim = "--" + boundary;
  std::size_t at = body.find(delim);
  EXPECT_EQ(at, 0u);
  for (;;) {
    at += delim.size();
    if (body.compare(at, 2, "--") == 0) {
      EXPECT_EQ(body.substr(at), "--\r\n");
      return parts;
    }
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
    std::size_t head_end = body.find("\r\n\r\n", at);
    std::size_t next = body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) {
      ADD_FAILURE() << "unterminated part";
      return parts;
    }
    Part p;
    for (const std::string& line : base::Split(body.substr(at + 2, head_end - at - 2), "\r\n")) {
      if (base::HasPrefix(line, "Content-Type: ")) p.type = line.substr(14);
      if (!base::HasPrefix(line, "Content-Disposition: form-data")) continue;
      for (std::string param : base::Split(line, "; ")) {
        std::size_t eq = param.find('=');
        if (eq == std::string::npos) continue;
        std::string key = param.substr(0, eq), value = param.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"')
          value = base::ReplaceAll(value.substr(1, value.size() - 2), "\\\"", "\"");
        (key == "name" ? p.name : key == "filename" ? p.filename : key) = value;
      }
    }
    p.value = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(p);
    at = next + 2;
  }
}

}  // namespace tav::pypi::testing
