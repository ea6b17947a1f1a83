#pragma once
// How the Windows layer words a failed call (DXGI, Direct3D, Media Foundation, GDI) for viewers.
// A plain text rule, built on every platform so that its tests run everywhere.
#include <cstdint>
#include <string>

namespace tamsvelo::windows {

// "<message> (0x%08X)", the message trimmed of trailing white space; only the code when the message
// is empty.
std::string error_text_with_code(std::string message, std::uint32_t code);

}  // namespace tamsvelo::windows
