// BGRA -> I420 at 1920 x 1080: the exact reference and fast conversions against libyuv's
// ARGBToI420 (BT.601 too, but with its own rounding), in one run.
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "../desktop_picture.hpp"
#include "stream/convert/bgra_to_i420.hpp"

using namespace tamsvelo;

namespace {
// Runs fn the given number of times, timing each call on the steady clock in milliseconds, and
// returns the middle element after sorting; for an even count that is the upper of the two middle
// values (30 runs give index 15), and runs must be at least one.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}
}  // namespace

int main() {
  constexpr int w = 1920, h = 1080;
  auto src = bench::desktop_picture(w, h);
  // I420 at 4:2:0 needs even sizes: each chroma plane is 1920 * 1080 / 4 = 518400 bytes with a
  // stride of 960.
  std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  I420Planes planes{y.data(), w, u.data(), w / 2, v.data(), w / 2};
  auto run_ref = [&] { bgra_to_i420_reference(src.data(), w * 4, w, h, planes); };
  auto run_fast = [&] { bgra_to_i420_fast(src.data(), w * 4, w, h, planes); };
  auto run_yuv = [&] {
    libyuv::ARGBToI420(src.data(), w * 4, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
  };
  // Untimed calls, so that caches and buffers are warm before any figure is taken.
  for (int i = 0; i < 10; ++i) run_ref(), run_fast(), run_yuv();  // warm up
  double ref = median_ms(30, run_ref);
  // Alternated, so that both see the same machine load.
  std::vector<double> fast_times, yuv_times;
  // Each pass times one fast call and then one libyuv call, giving 400 single-run samples of each
  // whose median is index 200.
  for (int i = 0; i < 400; ++i) {
    fast_times.push_back(median_ms(1, run_fast));
    yuv_times.push_back(median_ms(1, run_yuv));
  }
  std::sort(fast_times.begin(), fast_times.end());
  std::sort(yuv_times.begin(), yuv_times.end());
  double fast = fast_times[fast_times.size() / 2];
  double yuv = yuv_times[yuv_times.size() / 2];
  // After sorting, front() is the quickest single run.
  std::printf("(best: fast %.3f ms, libyuv %.3f ms)\n", fast_times.front(), yuv_times.front());
  std::printf("BGRA->I420 1920x1080, median per frame\n");
  std::printf("  reference (scalar float FMA): %8.3f ms\n", ref);
  std::printf("  fast (%s):               %8.3f ms\n",
              bgra_to_i420_fast_is_vectorised() ? "AVX2  " : "scalar", fast);
  std::printf("  libyuv ARGBToI420:            %8.3f ms\n", yuv);
  // A ratio above 1 means the fast path is slower than libyuv.
  std::printf("  fast / libyuv: %.2fx (goal <= 1.5x)\n", fast / yuv);
  return 0;
}
