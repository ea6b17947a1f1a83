#include "stream/webrtc/playout_delay.hpp"

#include <algorithm>

#include "stream/webrtc/sdp.hpp"

// The playout-delay header extension as the sender writes it: minimum and maximum delay both 0
// (12 bits each, in 10 ms steps), on every packet, so a viewer that joins or loses packets still
// reads it. It asks the viewer to show each picture as soon as it is decoded: a remote screen is
// looked at while it is worked on, and a jitter buffer's smoothing only adds to every keystroke's
// round trip.
extern "C" {
struct TamsveloPlayoutDelay {
  GstRTPHeaderExtension parent;
};
struct TamsveloPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};
}
G_DEFINE_TYPE(TamsveloPlayoutDelay, tamsvelo_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

namespace tamsvelo {
namespace {

constexpr gsize playout_delay_bytes = 3;

GstRTPHeaderExtensionFlags playout_delay_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize playout_delay_max_size(GstRTPHeaderExtension*, const GstBuffer*) { return playout_delay_bytes; }

gssize playout_delay_write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
                           guint8* data, gsize size) {
  if (size < playout_delay_bytes) return -1;
  std::fill_n(data, playout_delay_bytes, guint8{0});
  return static_cast<gssize>(playout_delay_bytes);
}

// The host only sends; what a viewer would write back is of no use to it.
gboolean playout_delay_read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
  return TRUE;
}

}  // namespace
}  // namespace tamsvelo

static void tamsvelo_playout_delay_class_init(TamsveloPlayoutDelayClass* klass) {
  GstRTPHeaderExtensionClass* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = tamsvelo::playout_delay_flags;
  ext->get_max_size = tamsvelo::playout_delay_max_size;
  ext->write = tamsvelo::playout_delay_write;
  ext->read = tamsvelo::playout_delay_read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay (zero)",
                                        GST_RTP_HDREXT_ELEMENT_CLASS, "Asks the viewer to show pictures at once",
                                        "Tamsvelo");
  gst_rtp_header_extension_class_set_uri(ext, tamsvelo::playout_delay_extension_uri);
}

static void tamsvelo_playout_delay_init(TamsveloPlayoutDelay*) {}

namespace tamsvelo {

GstRTPHeaderExtension* new_playout_delay_extension() {
  // A new element's reference is floating: sunk, it is the caller's to drop.
  return GST_RTP_HEADER_EXTENSION(gst_object_ref_sink(g_object_new(tamsvelo_playout_delay_get_type(), nullptr)));
}

}  // namespace tamsvelo
