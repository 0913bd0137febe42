// libFuzzer target of the ICO and CUR decoder.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::uint8_t kMagic[] = {0, 0};
constexpr std::size_t kChecked = sizeof kMagic;
}  // namespace

#include "fuzz/picture_fuzz_body.h"
