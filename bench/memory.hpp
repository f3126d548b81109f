#pragma once

// Memory figures: a benchmark's "bytes" counter stands in for its time in the table printed after
// the run (main.cpp), beside a yardstick named as for times.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>

namespace vostrel::bench {

// What the heap holds in use, blocks it mapped on their own included: map nodes, buckets and
// vector capacity all count, as they take memory.
inline std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

inline constexpr std::size_t kMebibyte = std::size_t{1} << 20;

inline void report_bytes(benchmark::State& state, std::size_t bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace vostrel::bench
