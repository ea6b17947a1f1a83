#pragma once
// Where the data channel's input goes: the platform layer turns each action into desktop input.
#include <memory>

#include "stream/input/input_records.hpp"

namespace tamsvelo {

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Injects one action at once; failures are not reported (nothing is retried).
  virtual void inject(const InputAction& action) = 0;
};

// The platform's injector (XTest on X11). Each one keeps its own desktop connection.
std::shared_ptr<InputInjector> make_input_injector();

}  // namespace tamsvelo
