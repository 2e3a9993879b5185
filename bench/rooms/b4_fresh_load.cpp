// The B4 trace's final state loaded once in a fresh process (allocator and
// caches cold, as when the first session opens a page after start-up), then
// again warm. Prints both in ms. bench/rooms/run starts it several times.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "brantle-core/store/page_docs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_b4_fresh_load <state file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double ms[2] = {0, 0};
  for (double& m : ms) {
    auto t0 = std::chrono::steady_clock::now();
    auto doc = brantle::load_doc(state);
    auto t1 = std::chrono::steady_clock::now();
    if (!doc) return 1;
    m = std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  std::printf("fresh %.2f ms, warm %.2f ms\n", ms[0], ms[1]);
}
