#include "app/services.hpp"

namespace tamsvelo {

// Each module plugs its entry points in here as it joins the program.
Services program_services() {
  Services s;
  return s;
}

}  // namespace tamsvelo
