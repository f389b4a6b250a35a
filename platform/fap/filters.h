// Kernel-side filters of the engine: the start-packet watch (classic BPF on
// a packet socket) and the flow counter (eBPF socket filter counting into a
// map, so that no received datagram is ever copied to user space).
#pragma once

#include <linux/bpf.h>
#include <linux/filter.h>
#include <stdint.h>

#include <vector>

namespace fap {

// Accepts an outgoing IPv4 UDP datagram (first fragment) from ownPort to
// peerAddr:peerPort; offsets from the network header (SOCK_DGRAM packet socket).
std::vector<sock_filter> filter_startWatch(uint16_t ownPort, uint32_t peerAddr, uint16_t peerPort);

// Rejects everything (a sending raw socket must not queue what arrives).
std::vector<sock_filter> filter_dropAll();

// Counts, in the array map mapFd (key 0: packets then payload bytes, two
// 64-bit words), the flow's datagrams from peerAddr:peerPort to ownPort that
// carry the flow tag, and drops every packet. For a raw IPv4 socket.
std::vector<bpf_insn> filter_flowCounter(int mapFd, uint32_t peerAddr, uint16_t peerPort, uint16_t ownPort);

}  // namespace fap
