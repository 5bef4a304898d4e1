#pragma once
// The application icon as PNG bytes, rendered from dist/tarnwick.svg at build time and compiled
// in, so the window shows it wherever the program runs from.
#include <cstddef>

extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;
