// The libFuzzer entry point: every input is a database file.
#include <cstddef>
#include <cstdint>

#include "fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return harbor::fuzz::RunOneInput(data, size);
}
