#pragma once
// POSIX file helpers shared by the Linux layer.
#include <cstddef>

namespace tamsvelo::platform {

// Writes all `size` bytes to `fd`, through interrupted calls. 0, the error number of a failed
// write, or -1 when a write makes no progress.
int write_all(int fd, const void* data, std::size_t size);

}  // namespace tamsvelo::platform
