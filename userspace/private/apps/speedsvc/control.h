// Sockets of the control connection and the UDP exchange, shared by client
// and server: message reading and sending, datagram waits, fatal errors.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "orv_fd.h"

namespace speedsvc {

constexpr unsigned kWaitSec = 5;  // control and UDP wait period

// Prints what through perror and exits with status 1.
[[noreturn]] void fatal(const char *what);
// The same for a check that failed without a system error.
[[noreturn]] void fatalInvalid(const char *what);

// Waits up to waitSec for the next message and reads it into buf (kMsgSize)
// up to its line feed. The length, or -1 when the read failed (the reason
// is printed here; the caller says who could not be heard).
int __recvMessage(int sock, char *buf, uint64_t waitSec);

// Sends a whole control message; false on failure.
bool sendMessage(int sock, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Waits up to timeoutMs for a datagram and receives it into buf (kMsgSize,
// NUL-terminated). 1 received, 0 nothing in time, -1 the wait failed,
// -2 the receive failed (errno set).
int recvDatagram(int fd, char *buf, struct sockaddr_in *from, int timeoutMs);

// The client's clock in microseconds, low 32 bits.
uint32_t clock_us();
// Dotted text of an address in network order.
const char *addrText(uint32_t addr, char buf[16]);
uint64_t monotonicMs();

}  // namespace speedsvc
