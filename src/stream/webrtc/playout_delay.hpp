#pragma once
// The playout-delay RTP header extension as the host writes it: minimum and maximum delay both 0.
#include <gst/rtp/gstrtphdrext.h>

namespace tamsvelo {

// A new extension (a full reference, not floating), its id still to be set.
GstRTPHeaderExtension* new_playout_delay_extension();

}  // namespace tamsvelo
