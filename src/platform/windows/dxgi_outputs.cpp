// Monitors from DXGI: adapters, then their outputs, those attached to the desktop only.
#include "platform/windows/dxgi_outputs.hpp"

#include <algorithm>

#include "platform/platform.hpp"
#include "platform/windows/output_names.hpp"
#include "platform/windows/pipeline_rules.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo {
namespace windows {

using Microsoft::WRL::ComPtr;

namespace {

// Worded and kinded as the pipeline's set-up calls are: a refused argument is retried by the
// capture worker like any other set-up call's.
Failure failed_call(HRESULT hr) { return setup_failure(hresult_message(hr), static_cast<std::uint32_t>(hr)); }

}  // namespace

// Creates a DXGI 1.1 factory and walks it with the overload below; a failing HRESULT, or a null
// factory reported as E_POINTER, becomes a set-up failure.
Result<std::vector<OutputEntry>> enumerate_outputs() {
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(hr)) return failed_call(hr);
  if (!factory) return failed_call(E_POINTER);
  return enumerate_outputs(*factory.Get());
}

Result<std::vector<OutputEntry>> enumerate_outputs(IDXGIFactory1& factory) {
  HRESULT hr = S_OK;
  std::vector<OutputEntry> entries;
  // Adapters are taken by index until EnumAdapters1 fails or gives none, which ends the walk
  // rather than failing it.
  for (UINT a = 0;; ++a) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory.EnumAdapters1(a, adapter.GetAddressOf())) || !adapter) break;
    DXGI_ADAPTER_DESC1 adapter_desc{};
    // An adapter description that cannot be read aborts the whole enumeration instead of skipping
    // that adapter.
    if (hr = adapter->GetDesc1(&adapter_desc); FAILED(hr)) return failed_call(hr);
    for (UINT o = 0;; ++o) {
      ComPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(o, output.GetAddressOf())) || !output) break;
      DXGI_OUTPUT_DESC output_desc{};
      if (hr = output->GetDesc(&output_desc); FAILED(hr)) return failed_call(hr);
      // Detached outputs are skipped, but the index still advances past them.
      if (!output_desc.AttachedToDesktop) continue;
      // The entry holds its own references, so adapter and output outlive this iteration's
      // ComPtrs.
      entries.push_back(OutputEntry{adapter, output, adapter_desc, output_desc});
    }
  }
  // Stable: outputs at the same left and top keep enumeration order. Example: tops/lefts (1920,0),
  // (0,0), (0,-1080) sort to (0,-1080), (0,0), (1920,0).
  std::stable_sort(entries.begin(), entries.end(), [](const OutputEntry& l, const OutputEntry& r) {
    const RECT& a = l.output_desc.DesktopCoordinates;
    const RECT& b = r.output_desc.DesktopCoordinates;
    if (a.left != b.left) return a.left < b.left;
    return a.top < b.top;
  });
  return entries;
}

}  // namespace windows

Result<std::vector<DesktopOutput>> enumerate_desktop_outputs() {
  auto entries = windows::enumerate_outputs();
  if (!entries) return entries.failure();
  std::vector<DesktopOutput> outputs;
  for (const auto& e : *entries) {
    const RECT& r = e.output_desc.DesktopCoordinates;
    // The full fixed length of the DeviceName array is passed.
    std::string device = windows::wide_name_to_string(reinterpret_cast<const char16_t*>(e.output_desc.DeviceName),
                                                      std::size(e.output_desc.DeviceName));
    // The rectangle is copied as left, top, right, bottom in desktop coordinates.
    outputs.push_back(DesktopOutput{windows::monitor_name(device), static_cast<std::int32_t>(r.left),
                                    static_cast<std::int32_t>(r.top), static_cast<std::int32_t>(r.right),
                                    static_cast<std::int32_t>(r.bottom)});
  }
  return outputs;
}

}  // namespace tamsvelo
