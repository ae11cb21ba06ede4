/*
 * Splits a multipart/form-data body at its boundary lines and reads each part's headers for name,
 * filename and type. Any departure from the expected layout is reported as a gtest failure, and
 * the parts read up to that point are still returned.
 */
#include "testutil/multipart.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tav::testutil {

std::vector<FormPart> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<FormPart> parts;
  std::string delim = "--" + boundary;
  // A body that does not begin with the delimiter fails the test, but parsing still goes on from
  // wherever the delimiter is first found.
  std::size_t at = body.find(delim);
  EXPECT_EQ(at, 0u);
  if (at == std::string::npos) return parts;
  for (;;) {
    at += delim.size();
    // A delimiter followed by -- closes the body, and only a single CRLF may follow it.
    if (body.compare(at, 2, "--") == 0) {
      EXPECT_EQ(body.substr(at), "--\r\n");
      return parts;
    }
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
    std::size_t head_end = body.find("\r\n\r\n", at);
    // For --B CRLF head CRLF CRLF x CRLF --B-- CRLF, head_end finds the blank line and next finds
    // the CRLF before the second --B, so the value is x.
    std::size_t next = head_end == std::string::npos ? head_end : body.find("\r\n" + delim, head_end);
    if (next == std::string::npos) {
      ADD_FAILURE() << "unterminated part";
      return parts;
    }
    FormPart p;
    for (const std::string& line : base::Split(body.substr(at + 2, head_end - at - 2), "\r\n")) {
      if (base::HasPrefix(line, "Content-Type: ")) p.type = line.substr(14);
      if (!base::HasPrefix(line, "Content-Disposition: form-data")) continue;
      for (const std::string& param : base::Split(line, "; ")) {
        std::size_t eq = param.find('=');
        if (eq == std::string::npos) continue;
        std::string key = param.substr(0, eq), value = param.substr(eq + 1);
        // A quoted value loses its outer quotes and the backslashes before inner quotes.
        if (value.size() >= 2 && value.front() == '"') {
          value = base::ReplaceAll(value.substr(1, value.size() - 2), "\\\"", "\"");
        }
        if (key == "name") p.name = value;
        if (key == "filename") p.filename = value;
      }
    }
    p.value = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(p);
    // Skipping the CRLF leaves at on the next delimiter, as the top of the loop expects.
    at = next + 2;
  }
}

}  // namespace tav::testutil
