// Pacing arithmetic in 128-bit integers: exact for any rate and test length.
#include "pace.h"

namespace fap {

namespace {
constexpr unsigned __int128 kNsPerSec = 1000000000u;
}

Pace pace_make(uint32_t rateKbps, uint32_t payloadBytes)
{
  Pace p;
  p.bytesPerSec = (uint64_t)rateKbps * 125u;
  p.wireBytes = (uint64_t)payloadBytes + kWireOverhead;
  return p;
}

uint64_t pace_timeOf(const Pace &p, uint64_t i)
{
  if (p.bytesPerSec == 0)
    return UINT64_MAX;
  // The multiplication happens in 128 bits, since i * wireBytes * 1e9 soon outgrows 64.
  unsigned __int128 num = (unsigned __int128)i * p.wireBytes * kNsPerSec;
  // Rounds up so that no packet is due early: at 10 Gbit/s and 1554 wire bytes, 1243.2 ns becomes
  // 1244. pace_due relies on this, giving 1 at 1243 ns and 2 at 1244.
  unsigned __int128 t = (num + p.bytesPerSec - 1) / p.bytesPerSec;
  return t > UINT64_MAX ? UINT64_MAX : (uint64_t)t;
}

uint64_t pace_due(const Pace &p, uint64_t elapsedNs)
{
  unsigned __int128 n = (unsigned __int128)elapsedNs * p.bytesPerSec / ((unsigned __int128)p.wireBytes * kNsPerSec);
  // The one added is packet 0, due at time 0; comparing first keeps the addition from wrapping.
  return n >= UINT64_MAX ? UINT64_MAX : (uint64_t)n + 1;
}

uint32_t pace_batch(const Pace &p)
{
  unsigned __int128 n = (unsigned __int128)kBatchQuantumNs * p.bytesPerSec /
                        ((unsigned __int128)p.wireBytes * kNsPerSec);
  if (n < 1)
    return 1;
  return n > kMaxBatch ? kMaxBatch : (uint32_t)n;
}

uint64_t pace_backlog(const Pace &p)
{
  unsigned __int128 n = (unsigned __int128)kBacklogNs * p.bytesPerSec / ((unsigned __int128)p.wireBytes * kNsPerSec);
  return n < 2 * kMaxBatch ? 2 * kMaxBatch : (uint64_t)n;
}

}  // namespace fap
