/* Basic types of the binding. */
#ifndef ORV_TYPES_H
#define ORV_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Fixed-width integer names and shared size constants, usable from both C and C++. */
typedef uint8_t UINT8;
typedef int8_t SINT8;
typedef uint16_t UINT16;
typedef int16_t SINT16;
typedef uint32_t UINT32;
typedef int32_t SINT32;
typedef uint64_t UINT64;
typedef int64_t SINT64;
typedef uint8_t UBOOL8;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAC_ADDR_LEN 6
/* Six hex pairs plus five separators, without the NUL: a buffer needs 18 bytes, whereas
   IPV4_STR_LEN already counts it (15 + 1). */
#define MAC_STR_LEN 17
#define IPV4_STR_LEN 16
#define IFNAMESIZ_ORV 16
#define BUFLEN_16 16
#define BUFLEN_32 32
#define BUFLEN_64 64
#define BUFLEN_128 128
#define BUFLEN_256 256
#define BUFLEN_1024 1024

#endif
