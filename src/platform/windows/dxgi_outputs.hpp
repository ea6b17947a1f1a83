#pragma once
// The desktop's outputs as DXGI reports them, with the interfaces the hardware pipeline needs.
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <vector>

#include "core/result.hpp"

namespace tamsvelo::windows {

struct OutputEntry {
  Microsoft::WRL::ComPtr<IDXGIAdapter1> adapter;  // a reference of the entry's own
  Microsoft::WRL::ComPtr<IDXGIOutput> output;
  DXGI_ADAPTER_DESC1 adapter_desc{};
  DXGI_OUTPUT_DESC output_desc{};
};

// Every output attached to the desktop over all adapters, stably sorted by left, then top. A
// failure (factory, or a description that cannot be read) is the failing call's text, of the kind
// invalid_argument for E_INVALIDARG as the pipeline's set-up failures are.
Result<std::vector<OutputEntry>> enumerate_outputs();
// The same over the adapters of `factory`.
Result<std::vector<OutputEntry>> enumerate_outputs(IDXGIFactory1& factory);

}  // namespace tamsvelo::windows
