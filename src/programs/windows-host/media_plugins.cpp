/*
 * Starts GStreamer and registers the nine plugins linked into the program, so their elements can
 * be found by name without a plugin folder.
 */
#include "programs/windows-host/media_plugins.hpp"

#include <gst/gst.h>

// The registration functions are C; the declaring macro does not say so.
extern "C" {
GST_PLUGIN_STATIC_DECLARE(coreelements);
GST_PLUGIN_STATIC_DECLARE(app);
GST_PLUGIN_STATIC_DECLARE(rtp);
GST_PLUGIN_STATIC_DECLARE(rtpmanager);
GST_PLUGIN_STATIC_DECLARE(nice);
GST_PLUGIN_STATIC_DECLARE(dtls);
GST_PLUGIN_STATIC_DECLARE(srtp);
GST_PLUGIN_STATIC_DECLARE(sctp);
GST_PLUGIN_STATIC_DECLARE(webrtc);
}

namespace tamsvelo::windows {

bool register_media_plugins() {
  // Plugins can be registered only after GStreamer has started, so a failed start returns false
  // before any is registered.
  if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
  GST_PLUGIN_STATIC_REGISTER(coreelements);
  GST_PLUGIN_STATIC_REGISTER(app);
  GST_PLUGIN_STATIC_REGISTER(rtp);
  GST_PLUGIN_STATIC_REGISTER(rtpmanager);
  GST_PLUGIN_STATIC_REGISTER(nice);
  GST_PLUGIN_STATIC_REGISTER(dtls);
  GST_PLUGIN_STATIC_REGISTER(srtp);
  GST_PLUGIN_STATIC_REGISTER(sctp);
  GST_PLUGIN_STATIC_REGISTER(webrtc);
  return true;
}

}  // namespace tamsvelo::windows
