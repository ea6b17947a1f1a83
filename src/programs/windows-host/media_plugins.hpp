#pragma once
// The GStreamer elements the answerer builds, linked into the program instead of loaded from a
// plugin folder (a Windows installation has none).

namespace tamsvelo::windows {

// Initialises GStreamer and registers the linked-in plugins. False when GStreamer cannot start;
// the answerer then reports the missing elements to each viewer.
bool register_media_plugins();

}  // namespace tamsvelo::windows
