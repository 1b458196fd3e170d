// tessaro flash DIR verify IMAGE.bin: the flash read back as Flashwright
// places a BIN image, record by record.
#pragma once

#include <string>

namespace tessaro_tool {

// Prints one line per record (matches, or the first differing offset) and a
// total; returns 0 when every record matches, 1 otherwise. Throws
// std::exception for a one-line error (no image, no flash).
int flash_verify(const std::string& dir, const std::string& image);

}  // namespace tessaro_tool
