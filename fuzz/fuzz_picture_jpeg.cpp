// libFuzzer target of the JPEG decoder.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::uint8_t kMagic[] = {0xFF, 0xD8};
constexpr std::size_t kChecked = sizeof kMagic;
}  // namespace

#include "fuzz/picture_fuzz_body.h"
