// The property of the "toml" driver's strict reader, checked by the
// libFuzzer target fuzz_driver.cpp (built by run.sh as "tomlstrict")
// and by toml_read_test.cpp on the kept corpora: whatever the strict reader
// accepts, toml++ and the position-keeping scanner accept too, and toml++
// reads the same values from it. What it refuses goes to toml++, so nothing
// is checked there. Also the model the driver keeps after an edit, which
// must be the one a fresh reading gives (ModelDiffers).
#pragma once

#include <string>
#include <string_view>

#include "mergefile/driver.h"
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

// "" when model is the strict reader's model of text, as the driver keeps
// it after an edit: the same headers where a fresh reading finds them,
// every value and table of that reading at the same path, read from text,
// and no table that reading does not make.
inline std::string ModelDiffers(const toml_internal::TModel& model, std::string_view text) {
  auto fresh = toml_internal::ReadStrict(text);
  if (!fresh) return "the strict reader refuses the edited text";
  fresh->Bind(text);
  toml_internal::TModel kept = model;
  std::vector<uint32_t> want, got;
  (void)fresh->SectionsOn({}, want);
  (void)kept.SectionsOn({}, got);
  if (want != got) return "the kept model has its headers elsewhere";
  // Each comparison uses up the model it is made on, not the other one.
  toml_internal::TModel again = *fresh;
  if (!fresh->SameValues(kept, true)) return "the kept model holds other values or tables";
  if (!kept.SameValues(again, true)) return "the kept model holds a table the text does not make";
  return {};
}

// "" when a TOML document that keeps the strict reader's model of its text
// keeps the model of that text, else what differs.
inline std::string TOMLModelDiffers(const Document& doc) {
  std::string_view text;
  const toml_internal::TModel* model = toml_internal::KeptModel(doc, text);
  if (model == nullptr) return {};
  return ModelDiffers(*model, text);
}

}  // namespace tav::mergefile::fuzz
