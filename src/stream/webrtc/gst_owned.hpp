#pragma once
// Owners for the GStreamer and GLib handles of the WebRTC code: every reference taken is given
// back when its owner goes, on every path out, early returns and destroyed coroutines included.
// Only the .cpp files behind the peer connection and the data channel include this.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>

namespace tamsvelo {

struct GstObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct StructureFree {
  void operator()(GstStructure* structure) const { gst_structure_free(structure); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* description) const {
    gst_webrtc_session_description_free(description);
  }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};
struct PromiseUnref {
  void operator()(GstPromise* promise) const { gst_promise_unref(promise); }
};
struct BufferListUnref {
  void operator()(GstBufferList* list) const { gst_buffer_list_unref(list); }
};
struct MessageUnref {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ClockIdUnref {
  void operator()(GstClockID id) const { gst_clock_id_unref(id); }
};
struct ArrayUnref {
  void operator()(GArray* array) const { g_array_unref(array); }
};

// A reference of a GstObject (elements, pads, the ICE agent, transports, factories, the clock).
template <class T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;
// A reference of a plain GObject (libnice's agent).
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using BufferListPtr = std::unique_ptr<GstBufferList, BufferListUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using GStringPtr = std::unique_ptr<gchar, GFree>;
using ArrayPtr = std::unique_ptr<GArray, ArrayUnref>;
using ClockIdPtr = std::unique_ptr<void, ClockIdUnref>;

// A further reference of `object`, owned.
template <class T>
GstRef<T> ref_of(T* object) {
  return GstRef<T>(static_cast<T*>(gst_object_ref(object)));
}

// A new element of `factory` as a full reference of ours (its floating one sunk): a bin it is
// added to takes a reference of its own, so ours can go whether or not it got that far.
inline GstRef<GstElement> make_element(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element) gst_object_ref_sink(element);
  return GstRef<GstElement>(element);
}

// An object-valued property of `object`, owned (g_object_get hands out a reference).
template <class T, class Owner = GstRef<T>>
Owner object_property(gpointer object, const char* name) {
  T* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return Owner(value);
}

// A value handed to GLib as user data together with the function that frees it: the signal
// connection, pad probe, clock wait, promise or buffer that holds it frees it when done.
template <class T>
struct UserData {
  static gpointer make(T value) { return std::make_unique<T>(std::move(value)).release(); }
  static T& of(gpointer data) { return *static_cast<T*>(data); }
  // GDestroyNotify
  static void free(gpointer data) { std::unique_ptr<T>(static_cast<T*>(data)).reset(); }
  // GClosureNotify
  static void free_closure(gpointer data, GClosure*) { free(data); }
};

// Connects `callback` to `signal` of `object` with `value` as its user data, freed with the
// connection.
template <class T>
gulong connect_with(gpointer object, const char* signal, GCallback callback, T value) {
  return g_signal_connect_data(object, signal, callback, UserData<T>::make(std::move(value)),
                               UserData<T>::free_closure, GConnectFlags{});
}

}  // namespace tamsvelo
