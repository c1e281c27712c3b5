// Zstandard frames of patch chunks, with libzstd: one frame per chunk made in one call at the
// best level, its window the smallest power of two from 1 KiB to 512 MiB that holds the chunk and
// its dictionary, the content checksum on, no worker threads, and the base window as a
// raw-content prefix (dictionary id 0). Frames decode with the same prefix, a window of at most
// 2 GiB, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quav::release {

// The compression level of patch chunks.
int FrameLevel();

// One frame of body, compressed against dict (none when empty). Throws base::Error.
std::string CompressFrame(std::string_view body, std::string_view dict);

// Decodes one frame against dict, handing the bytes to sink in pieces, and stops once more than
// max bytes came out; answers the bytes handed over (at most max + 1). Throws base::Error for a
// frame that does not decode, and what sink throws.
int64_t DecodeFrame(std::string_view frame, std::string_view dict, int64_t max,
                    const std::function<void(std::string_view)>& sink);

}  // namespace quav::release
