/* Performance-test calls of the accelerator control library (libfapctl).
 *
 * The engine sends and counts one UDP flow between two hosts' test sockets:
 *  - after fapCtlPerf_txConfig, the first datagram that leaves the own
 *    address and port for the peer (the start packet: packet count and rate
 *    in kbit/s as its first two 32-bit words, network order; its length is
 *    the packet length) starts the flow: packet-count datagrams of
 *    packet-length bytes from the own address and port to the peer, paced
 *    at the rate counted on the wire (66 bytes of overhead per packet);
 *    the running flag stays set until the last one has left;
 *  - after fapCtlPerf_rxConfig, the flow's datagrams arriving from the peer
 *    at the own address and port are counted (packets, payload bytes);
 *  - fapCtlPerf_disable stops the flow and forgets both configurations.
 *
 * Addresses are IPv4 in network byte order, ports are plain numbers.
 * Every call returns 0 on success; otherwise non-zero with errno set. */
#ifndef FAPCTL_H
#define FAPCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t running;    /* non-zero while the engine is still sending */
  uint32_t rxPackets; /* datagrams of the configured flow received */
  uint32_t rxBytes;   /* their payload bytes */
} fapCtlPerfResults_t;

int fapCtlPerf_enable(void);
int fapCtlPerf_rxConfig(uint32_t peerAddr, uint16_t peerPort, uint32_t ownAddr, uint16_t ownPort);
int fapCtlPerf_txConfig(uint32_t ownAddr, uint16_t ownPort, uint32_t peerAddr, uint16_t peerPort);
int fapCtlPerf_getResults(fapCtlPerfResults_t *results);
int fapCtlPerf_disable(void);

#ifdef __cplusplus
}
#endif

#endif
