// Forwarding stubs of the libjq functions the program calls (see lazylib.h).
// Without the library, every value is invalid and every program fails to
// compile.
// The jq headers declare C functions without saying so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
extern "C" {
#include <jq.h>
#include <jv.h>
}
#pragma GCC diagnostic pop

#include "platform/lazy_stub.h"

namespace {

using tav::platform::LazyLibrary;

// clang-format off
#define JQ_FUNCTIONS(X) \
  X(jq_compile) \
  X(jq_get_error_message) \
  X(jq_get_exit_code) \
  X(jq_halted) \
  X(jq_init) \
  X(jq_next) \
  X(jq_set_attr) \
  X(jq_set_debug_cb) \
  X(jq_set_error_cb) \
  X(jq_set_input_cb) \
  X(jq_set_nomem_handler) \
  X(jq_start) \
  X(jq_teardown) \
  X(jv_array) \
  X(jv_array_append) \
  X(jv_array_get) \
  X(jv_array_length) \
  X(jv_array_sized) \
  X(jv_bool) \
  X(jv_copy) \
  X(jv_free) \
  X(jv_get_kind) \
  X(jv_invalid) \
  X(jv_invalid_get_msg) \
  X(jv_invalid_has_msg) \
  X(jv_null) \
  X(jv_number) \
  X(jv_number_value) \
  X(jv_object) \
  X(jv_object_iter) \
  X(jv_object_iter_key) \
  X(jv_object_iter_next) \
  X(jv_object_iter_valid) \
  X(jv_object_iter_value) \
  X(jv_object_set) \
  X(jv_string) \
  X(jv_string_length_bytes) \
  X(jv_string_sized) \
  X(jv_string_value)
// clang-format on
TAV_LAZY_TABLE(JQ_FUNCTIONS)

LazyLibrary& Library() {
  // Built once and kept for the rest of the process, so stubs reached while static objects are
  // destroyed still use it.
  static LazyLibrary& lib = *new LazyLibrary("libjq.so.1", kNames, kFunctionCount);
  return lib;
}

}  // namespace

namespace tav::platform {

// Passes on what Load on the libjq.so.1 object reports.
base::Error LoadJq() { return Library().Load(); }

}  // namespace tav::platform

extern "C" {

// 0 is jq_compile's result for a program that failed to compile.
int jq_compile(jq_state* a, const char* b) {
  auto f = TAV_LAZY_FN(jq_compile);
  return f ? f(a, b) : 0;
}

// jv{} is a value-initialized jv; jv_get_kind's stub reports JV_KIND_INVALID whatever value it
// gets, so callers that test the kind see this one as invalid.
jv jq_get_error_message(jq_state* a) {
  auto f = TAV_LAZY_FN(jq_get_error_message);
  return f ? f(a) : jv{};
}

jv jq_get_exit_code(jq_state* a) {
  auto f = TAV_LAZY_FN(jq_get_exit_code);
  return f ? f(a) : jv{};
}

// 1 says the state has halted, so a caller that checks jq_halted stops running it.
int jq_halted(jq_state* a) {
  auto f = TAV_LAZY_FN(jq_halted);
  return f ? f(a) : 1;
}

// nullptr, the failure value of jq_init.
jq_state* jq_init() {
  auto f = TAV_LAZY_FN(jq_init);
  return f ? f() : nullptr;
}

// The result is seen as invalid, which in jq marks the end of a program's outputs, so a loop over
// them ends at once.
jv jq_next(jq_state* a) {
  auto f = TAV_LAZY_FN(jq_next);
  return f ? f(a) : jv{};
}

void jq_set_attr(jq_state* a, jv b, jv c) {
  if (auto f = TAV_LAZY_FN(jq_set_attr)) f(a, b, c);
}

void jq_set_debug_cb(jq_state* a, jq_msg_cb b, void* c) {
  if (auto f = TAV_LAZY_FN(jq_set_debug_cb)) f(a, b, c);
}

void jq_set_error_cb(jq_state* a, jq_msg_cb b, void* c) {
  if (auto f = TAV_LAZY_FN(jq_set_error_cb)) f(a, b, c);
}

void jq_set_input_cb(jq_state* a, jq_input_cb b, void* c) {
  if (auto f = TAV_LAZY_FN(jq_set_input_cb)) f(a, b, c);
}

void jq_set_nomem_handler(jq_state* a, void (*b)(void*), void* c) {
  if (auto f = TAV_LAZY_FN(jq_set_nomem_handler)) f(a, b, c);
}

// The void stubs do nothing when their function is missing; the jv arguments they are given are
// not freed.
void jq_start(jq_state* a, jv b, int c) {
  if (auto f = TAV_LAZY_FN(jq_start)) f(a, b, c);
}

void jq_teardown(jq_state** a) {
  if (auto f = TAV_LAZY_FN(jq_teardown)) f(a);
}

jv jv_array() {
  auto f = TAV_LAZY_FN(jv_array);
  return f ? f() : jv{};
}

jv jv_array_append(jv a, jv b) {
  auto f = TAV_LAZY_FN(jv_array_append);
  return f ? f(a, b) : jv{};
}

jv jv_array_get(jv a, int b) {
  auto f = TAV_LAZY_FN(jv_array_get);
  return f ? f(a, b) : jv{};
}

// 0 elements, so an index loop over the array runs no times.
int jv_array_length(jv a) {
  auto f = TAV_LAZY_FN(jv_array_length);
  return f ? f(a) : 0;
}

jv jv_array_sized(int a) {
  auto f = TAV_LAZY_FN(jv_array_sized);
  return f ? f(a) : jv{};
}

jv jv_bool(int a) {
  auto f = TAV_LAZY_FN(jv_bool);
  return f ? f(a) : jv{};
}

// Without jv_copy the value comes back as passed, with no reference count raised; jv_free's stub
// then does nothing, so the two stay in balance.
jv jv_copy(jv a) {
  auto f = TAV_LAZY_FN(jv_copy);
  return f ? f(a) : a;
}

void jv_free(jv a) {
  if (auto f = TAV_LAZY_FN(jv_free)) f(a);
}

// Every value counts as invalid, the fallbacks of this file included.
jv_kind jv_get_kind(jv a) {
  auto f = TAV_LAZY_FN(jv_get_kind);
  return f ? f(a) : JV_KIND_INVALID;
}

jv jv_invalid() {
  auto f = TAV_LAZY_FN(jv_invalid);
  return f ? f() : jv{};
}

jv jv_invalid_get_msg(jv a) {
  auto f = TAV_LAZY_FN(jv_invalid_get_msg);
  return f ? f(a) : jv{};
}

int jv_invalid_has_msg(jv a) {
  auto f = TAV_LAZY_FN(jv_invalid_has_msg);
  return f ? f(a) : 0;
}

jv jv_null() {
  auto f = TAV_LAZY_FN(jv_null);
  return f ? f() : jv{};
}

jv jv_number(double a) {
  auto f = TAV_LAZY_FN(jv_number);
  return f ? f(a) : jv{};
}

// 0.0 for any value, numbers included.
double jv_number_value(jv a) {
  auto f = TAV_LAZY_FN(jv_number_value);
  return f ? f(a) : 0;
}

jv jv_object() {
  auto f = TAV_LAZY_FN(jv_object);
  return f ? f() : jv{};
}

// -1 from jv_object_iter and 0 from jv_object_iter_valid make an object loop stop before its first
// key.
int jv_object_iter(jv a) {
  auto f = TAV_LAZY_FN(jv_object_iter);
  return f ? f(a) : -1;
}

jv jv_object_iter_key(jv a, int b) {
  auto f = TAV_LAZY_FN(jv_object_iter_key);
  return f ? f(a, b) : jv{};
}

int jv_object_iter_next(jv a, int b) {
  auto f = TAV_LAZY_FN(jv_object_iter_next);
  return f ? f(a, b) : -1;
}

int jv_object_iter_valid(jv a, int b) {
  auto f = TAV_LAZY_FN(jv_object_iter_valid);
  return f ? f(a, b) : 0;
}

jv jv_object_iter_value(jv a, int b) {
  auto f = TAV_LAZY_FN(jv_object_iter_value);
  return f ? f(a, b) : jv{};
}

jv jv_object_set(jv a, jv b, jv c) {
  auto f = TAV_LAZY_FN(jv_object_set);
  return f ? f(a, b, c) : jv{};
}

jv jv_string(const char* a) {
  auto f = TAV_LAZY_FN(jv_string);
  return f ? f(a) : jv{};
}

// 0 bytes, matching the empty text jv_string_value gives below.
int jv_string_length_bytes(jv a) {
  auto f = TAV_LAZY_FN(jv_string_length_bytes);
  return f ? f(a) : 0;
}

jv jv_string_sized(const char* a, int b) {
  auto f = TAV_LAZY_FN(jv_string_sized);
  return f ? f(a, b) : jv{};
}

// An empty text, not nullptr, so a caller can copy or print it unchecked.
const char* jv_string_value(jv a) {
  auto f = TAV_LAZY_FN(jv_string_value);
  return f ? f(a) : "";
}

}  // extern "C"
