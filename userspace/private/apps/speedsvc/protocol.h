// The control protocol's texts and a reader for the messages of both sides.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace speedsvc {

constexpr size_t kMsgSize = 128;  // a message is at most 127 bytes
constexpr size_t kWordSize = 32;  // first word at most 31 characters
constexpr uint32_t kServerRunId = 1;

#define CMD_DATA "DATA"
#define CMD_DATA_ACK "DATA_ACK"
#define CMD_PREPARE "PREPARE"
#define CMD_PREPARE_ACK "PREPARE_ACK"
#define CMD_START "START"
#define CMD_START_ACK "START_ACK"
#define CMD_LATENCY "LATENCY"
#define CMD_LATENCY_ACK "LATENCY_ACK"
#define CMD_READY "READY"
#define CMD_READY_ACK "READY_ACK"
#define CMD_END "END"
#define CMD_END_ACK "END_ACK"
#define CMD_SPEED "SPEED"
#define CMD_SPEED_ACK "SPEED_ACK"

#define CMD_DATA_FMT "DATA\n"
#define CMD_DATA_ACK_FMT "DATA_ACK %s %u\n"
#define CMD_PREPARE_FMT "PREPARE %u %u %u %u %u %u\n"
#define CMD_PREPARE_ACK_FMT "PREPARE_ACK\n"
#define CMD_START_FMT "START %u\n"
#define CMD_START_ACK_FMT "START_ACK\n"
#define CMD_LATENCY_FMT "LATENCY %u\n"
#define CMD_LATENCY_ACK_FMT "LATENCY_ACK %u %u\n"
#define CMD_READY_FMT "READY %u\n"
#define CMD_READY_ACK_FMT "READY_ACK %u %u %u\n"
#define CMD_END_FMT "END %u\n"
#define CMD_END_ACK_FMT "END_ACK %u\n"
#define CMD_SPEED_FMT "SPEED\n"
#define CMD_SPEED_ACK_FMT "SPEED_ACK %u\n"

// Modes as sent in PREPARE.
enum Mode : uint32_t { kModeSendUs = 0, kModeSendDs = 1, kModeBwUs = 2, kModeBwDs = 3 };
// The client sends in modes 0 and 2, the server in modes 1 and 3.
inline bool mode_clientSends(uint32_t mode) { return mode == kModeSendUs || mode == kModeBwUs; }
inline bool mode_serverSends(uint32_t mode) { return mode == kModeSendDs || mode == kModeBwDs; }
inline bool mode_isSearch(uint32_t mode) { return mode == kModeBwUs || mode == kModeBwDs; }

// The first blank-separated word, as "%31s" reads it. False when there is none.
bool proto_firstWord(const char *msg, char word[kWordSize]);

// The n numbers after the first word, read as "%u" reads them. False unless
// all n are there.
bool proto_numbers(const char *msg, uint32_t *out, int n);

// DATA_ACK: an address word (at most 31 characters) and a port number.
bool proto_dataAck(const char *msg, char addr[kWordSize], uint32_t *port);

// Formats a message into buf (kMsgSize); the length, or -1 if it does not fit.
int proto_format(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace speedsvc
