// Pacing of the engine's flow: when each packet is due, counted on the wire.
#pragma once

#include <stdint.h>

namespace fap {

// Bytes a packet occupies on the wire beyond its UDP payload (Ethernet
// framing, preamble and gap, IPv4 and UDP headers).
constexpr uint32_t kWireOverhead = 66;
// A batch covers at most this much time, so bursts stay short at any rate
// while wake-ups stay few (each costs more than a dozen packets' sending).
constexpr uint64_t kBatchQuantumNs = 250000;
constexpr uint32_t kMaxBatch = 64;
// How far the sender may fall behind its schedule and still catch up.
constexpr uint64_t kBacklogNs = 50000000;

struct Pace {
  uint64_t bytesPerSec = 0;  // rate in kbit/s times 125
  uint64_t wireBytes = 0;    // payload plus overhead
};

Pace pace_make(uint32_t rateKbps, uint32_t payloadBytes);
// Time after the start at which packet i (from 0) is due, in nanoseconds.
uint64_t pace_timeOf(const Pace &p, uint64_t i);
// Packets due by elapsed time t: those whose time is at most t.
uint64_t pace_due(const Pace &p, uint64_t elapsedNs);
// Packets to send per wake-up: as many as fall in one batch quantum, 1 to kMaxBatch.
uint32_t pace_batch(const Pace &p);
// Packets the sender may owe its schedule, at least two batches: beyond
// them it is sending slower than the rate and the late ones are dropped,
// as a saturated link would, rather than stretching the test.
uint64_t pace_backlog(const Pace &p);

}  // namespace fap
