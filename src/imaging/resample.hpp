#pragma once
// Exact resampling of images: Lanczos-3 (widened when reducing, so every
// source pixel counts) and nearest neighbour, to exactly the size asked for.
#include <vips/vips8>

namespace lumidrel::imaging {

// Resizes to exactly width × height with the three-lobe Lanczos filter,
// widened when reducing so every source pixel counts. The source streams
// through; the result is computed into memory. Alpha is resampled
// premultiplied; other than 8-bit images are brought to 8-bit sRGB first.
vips::VImage resize_lanczos3(const vips::VImage& image, int width, int height);
// Resizes to exactly width × height taking, for every target pixel, the
// source pixel under its centre: hard edges stay hard.
vips::VImage resize_nearest(const vips::VImage& image, int width, int height);
// The image Lanczos-resized to width × height and that taken nearest-neighbour
// at out_width × out_height (the pixel under each centre), worked out at the
// pixels the second step keeps only: the full-size image in between is never
// made. Exactly resize_lanczos3 then the pixel under each centre when the
// width grows or stays and there is no alpha; otherwise both steps run in full.
vips::VImage resize_lanczos3_then_nearest(const vips::VImage& image, int width, int height, int out_width,
                                          int out_height);

}  // namespace lumidrel::imaging
