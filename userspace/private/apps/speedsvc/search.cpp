// Rate arithmetic in 64 bits: the products overflow 32 bits at rates a
// gigabit line reaches (a 40 s test at 1 Gbit/s, a fast step above 4 Gbit/s).
#include "search.h"

#include <string.h>

namespace speedsvc {

// Converts rates, durations and packet lengths into packet counts and loss limits, and moves a
// rate between two bounds. Nothing is kept here: the caller's Search holds the bounds, best result
// and step count. After each search test the client calls search_passed, search_record and
// search_move in that order, counts the step, then asks search_finished.
uint32_t search_packetCount(uint32_t duration, uint32_t rateKbps, uint32_t packetLength)
{
  // 10 s at 100000 kbit/s with 1000-byte payloads gives 125000000 / 1066 = 117260, rounded down.
  uint64_t n = (uint64_t)duration * rateKbps * kBytesPerKbps / ((uint64_t)packetLength + kWireOverhead);
  return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

uint64_t search_expectedTime(uint32_t packetCount, uint32_t packetLength, uint32_t rateKbps)
{
  // b x (c mod 1000) / (r x 1000) + (c div 1000) x b / r + 1
  if (rateKbps == 0)
    return 1;
  uint64_t b = (uint64_t)packetLength * 8, c = packetCount, r = rateKbps;
  // Those 117260 packets give 0 + 9 + 1 = 10 seconds.
  return b * (c % 1000) / (r * 1000) + (c / 1000) * b / r + 1;
}

int32_t search_loss(uint32_t expected, uint32_t received)
{
  return received > expected ? 0 : (int32_t)(expected - received);
}

uint32_t search_allowedLoss(uint32_t packetCount, uint32_t lossPercentage)
{
  uint64_t allowed = lossPercentage != 0 ? (uint64_t)lossPercentage * packetCount / 100 : packetCount / 1000;
  return allowed > UINT32_MAX ? UINT32_MAX : (uint32_t)allowed;
}

uint32_t search_average(uint64_t sum, uint32_t samples) { return samples ? (uint32_t)(sum / samples) : 0; }

Algorithm search_algorithm(const char *word)
{
  if (strcmp(word, "fast") == 0)
    return Algorithm::Fast;
  if (strcmp(word, "bin") == 0)
    return Algorithm::Bin;
  return Algorithm::Invalid;
}

Search search_begin(uint32_t maxKbps)
{
  Search s;
  s.upper = maxKbps;
  return s;
}

bool search_passed(int32_t loss, uint32_t allowed) { return (int64_t)loss <= (int64_t)allowed; }

void search_record(Search &s, uint32_t rate, int32_t loss, bool passed, uint32_t avgLatency)
{
  if (passed && rate >= s.best) {
    s.best = rate;
    s.bestLoss = loss;
    s.bestLatency = avgLatency;
  }
}

uint32_t search_move(Search &s, Algorithm algo, uint32_t rate, uint32_t packetCount, int32_t loss, bool passed)
{
  switch (algo) {
  case Algorithm::Fast:
    if (!passed) {
      // Scale by the delivered share, in per mille.
      s.upper = rate;
      if (packetCount == 0)
        return rate;
      uint64_t delivered = (uint64_t)(uint32_t)(packetCount - (uint32_t)loss) * 1000 / packetCount;
      return (uint32_t)((uint64_t)rate * delivered / 1000);
    }
    s.lower = rate;
    return (uint32_t)(((uint64_t)rate + s.upper) >> 1);
  case Algorithm::Bin:
    if (passed)
      s.lower = rate;
    else
      s.upper = rate;
    return (uint32_t)(((uint64_t)s.lower + s.upper) >> 1);
  case Algorithm::Invalid: break;
  }
  return rate;
}

bool search_finished(const Search &s, uint32_t maxSteps)
{
  // If the first test passes at the maximum rate, lower becomes equal to upper and the search ends
  // after one step.
  return (maxSteps != 0 && s.step == maxSteps) || s.lower == s.upper;
}

}  // namespace speedsvc
