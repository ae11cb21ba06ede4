// A multipart/form-data reader for the tests, written apart from the writer
// in pushkit, so that a body is checked by a second reading.
#pragma once

#include <string>
#include <vector>

namespace tav::testutil {

// One part of a form: the name and filename of its Content-Disposition
// (unquoted), its Content-Type and its body.
struct FormPart {
  std::string name, filename, type, value;
};

// The parts of body in order; a body that does not follow the form fails the
// running test.
std::vector<FormPart> ParseMultipart(const std::string& body, const std::string& boundary);

}  // namespace tav::testutil
