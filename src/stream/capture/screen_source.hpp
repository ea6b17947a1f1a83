#pragma once
// The software path's screen (ScreenSource and open_screen_source are the platform's) and its
// picture as the encoder takes it.
#include <cstdint>
#include <span>

#include "platform/platform.hpp"

namespace tamsvelo {

// The picture of the screen's last grab with the pointer on it, as tightly packed I420 planes of
// out_width x out_height (Y, then U, then V): converted band by band as a scaling source hands
// it over, else from its pixels(). `wanted` (one entry per row, or none for all) narrows what a
// scaling source needs to hand over to the bands holding a row whose entry is not 0; the other
// rows of `i420` may be left as they were.
void picture_to_i420(ScreenSource& screen, std::uint8_t* i420, std::uint32_t out_width,
                     std::uint32_t out_height, std::span<const std::uint8_t> wanted = {});

}  // namespace tamsvelo
