/*
 * Holds the process-wide handle in a set-once atomic cell: the first set wins, and readers get a
 * copy of the stored pointer, or null.
 */
#include "app/app_handle.hpp"

#include <atomic>

namespace tamsvelo {
namespace {
std::atomic<std::shared_ptr<AppHandle>*> cell{nullptr};
}

void set_app_handle(std::shared_ptr<AppHandle> handle) {
  auto* fresh = new std::shared_ptr<AppHandle>(std::move(handle));
  std::shared_ptr<AppHandle>* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, fresh)) delete fresh;
}

std::shared_ptr<AppHandle> app_handle() {
  auto* p = cell.load(std::memory_order_acquire);
  return p ? *p : nullptr;
}

}  // namespace tamsvelo
