// Test arithmetic and the rate search: packet counts, expected sending
// time, loss, and the two rules that move the rate.
#pragma once

#include <stdint.h>

namespace speedsvc {

constexpr uint32_t kWireOverhead = 66;  // bytes per packet beyond the payload
constexpr uint32_t kBytesPerKbps = 125;
constexpr uint32_t kMaxPacketLength = 1488;

// Test parameters, one record per side.
struct TestParams {
  uint32_t duration = 0;  // seconds
  uint32_t packetCount = 0;
  uint32_t packetLength = 0;  // UDP payload bytes
  uint32_t rate = 0;          // kbit/s
};

// duration x rate x 125 / (length + 66); held to 32 bits.
uint32_t search_packetCount(uint32_t duration, uint32_t rateKbps, uint32_t packetLength);
// Whole seconds the sending takes, plus one; 1 for a zero rate.
uint64_t search_expectedTime(uint32_t packetCount, uint32_t packetLength, uint32_t rateKbps);
// Expected minus received, or 0 when more arrived.
int32_t search_loss(uint32_t expected, uint32_t received);
// loss_percentage of the packets, or one per mille when it is 0.
uint32_t search_allowedLoss(uint32_t packetCount, uint32_t lossPercentage);
uint32_t search_average(uint64_t sum, uint32_t samples);

enum class Algorithm { Fast, Bin, Invalid };
Algorithm search_algorithm(const char *word);

// Client search state (bw only).
struct Search {
  uint32_t lower = 0;
  uint32_t upper = 0;
  uint32_t best = 0;
  int32_t bestLoss = -1;
  uint32_t bestLatency = 0;
  uint32_t step = 0;
  uint64_t latencySum = 0;
  uint32_t samples = 0;
};

Search search_begin(uint32_t maxKbps);
bool search_passed(int32_t loss, uint32_t allowed);
// Keeps this test as the best when it passed at a rate not below the best.
void search_record(Search &s, uint32_t rate, int32_t loss, bool passed, uint32_t avgLatency);
// Moves the bounds and returns the next rate. Invalid leaves s untouched.
uint32_t search_move(Search &s, Algorithm algo, uint32_t rate, uint32_t packetCount, int32_t loss, bool passed);
// After a step: the search ends at max_steps (unless 0) or when the bounds meet.
bool search_finished(const Search &s, uint32_t maxSteps);

}  // namespace speedsvc
