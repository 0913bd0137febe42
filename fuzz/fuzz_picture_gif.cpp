// libFuzzer target of the GIF decoder.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::uint8_t kMagic[] = {'G', 'I', 'F', '8', '9', 'a'};
constexpr std::size_t kChecked = 4;
}  // namespace

#include "fuzz/picture_fuzz_body.h"
