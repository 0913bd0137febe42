// libFuzzer target of the BMP decoder.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::uint8_t kMagic[] = {'B', 'M'};
constexpr std::size_t kChecked = sizeof kMagic;
}  // namespace

#include "fuzz/picture_fuzz_body.h"
