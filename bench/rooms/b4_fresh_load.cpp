// A stored page state (the B4 trace's final state, or any other) loaded once
// in a fresh process (allocator and caches cold, as when the first session
// opens a page after start-up), then again warm: a document with the root
// fragment "default" and the state applied, as the store loads a page.
// Prints both in ms. bench/rooms/run and bench/ycrdt/run-alloc start it
// several times.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "ycrdt/doc.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_b4_fresh_load <state file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Wall time, and the thread's CPU time (less moved by other processes on a
  // loaded machine).
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
  };
  double ms[2] = {0, 0}, cpu[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    ycrdt::Doc doc;
    doc.get_xml_fragment("default");
    bool ok = doc.apply_update(state).has_value();
    auto t1 = std::chrono::steady_clock::now();
    cpu[i] = cpu_ms() - c0;
    if (!ok || doc.has_pending()) return 1;
    ms[i] = std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  std::printf("fresh %.2f ms, warm %.2f ms; cpu fresh %.2f ms, warm %.2f ms\n", ms[0], ms[1], cpu[0], cpu[1]);
}
