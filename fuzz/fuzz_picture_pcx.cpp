// libFuzzer target of the PCX decoder.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::uint8_t kMagic[] = {0x0A};
constexpr std::size_t kChecked = sizeof kMagic;
}  // namespace

#include "fuzz/picture_fuzz_body.h"
