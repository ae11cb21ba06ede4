// The property of the "toml" driver's strict reader, checked by the
// libFuzzer target fuzz_driver.cpp (built by run.sh as "tomlstrict")
// and by toml_read_test.cpp on the kept corpora: whatever the strict reader
// accepts, toml++ and the position-keeping scanner accept too, and toml++
// reads the same values from it. What it refuses goes to toml++, so nothing
// is checked there.
#pragma once

#include <string>
#include <string_view>

#include "mergefile/toml_internal.h"

namespace tav::mergefile::fuzz {

// "" when the strict reader's verdict on text is sound, else what broke.
inline std::string StrictAgreement(std::string_view text) {
  auto strict = toml_internal::ReadStrict(text);
  if (!strict) return {};
  auto dec = toml_internal::Decode(text);
  if (dec.err) return "accepted what toml++ refuses: " + dec.err.Message();
  if (!toml_internal::ScanTOML(text).ok()) return "accepted what the scanner refuses";
  strict->Bind(text);
  if (!toml_internal::FromDecoded(*dec.table).SameValues(*strict)) return "reads other values than toml++";
  return {};
}

}  // namespace tav::mergefile::fuzz
