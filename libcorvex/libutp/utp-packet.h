#pragma once
// uTP packet formats: the 20-byte header of version 1, the 23-byte header of version 0 and the
// extension chain behind them. Reading checks every length against what is left before use.
#include <stddef.h>
#include <stdint.h>

enum { ST_DATA = 0, ST_FIN = 1, ST_STATE = 2, ST_RESET = 3, ST_SYN = 4, ST_NUM_STATES = 5 };
enum { UTP_EXT_NONE = 0, UTP_EXT_SACK = 1, UTP_EXT_BITS = 2 };
enum {
    UTP_HEADER_V1 = 20,
    UTP_HEADER_V0 = 23,
    UTP_PACKET_UNIT = 350,  // version 0 counts windows in these
    UTP_EXT_BITS_LEN = 8,
    UTP_MAX_DATAGRAM = 1402
};

typedef struct UTPHeader {
    uint8_t version;  // 0 or 1
    uint8_t type;     // ST_*
    uint8_t ext;      // first extension
    uint32_t connid;  // 16 bits in version 1
    uint32_t tv_sec;  // version 0 only
    uint32_t tv_usec;
    uint32_t reply_micro;
    uint32_t windowsize;  // bytes, whatever the version
    uint16_t seq_nr;
    uint16_t ack_nr;
} UTPHeader;

typedef struct UTPPacket {
    UTPHeader h;
    const uint8_t* sack;  // selective-ack bitmask, or NULL
    size_t sack_len;
    const uint8_t* ext_bits;  // 8 bytes, or NULL
    const uint8_t* payload;
    size_t payload_len;
} UTPPacket;

// 1 or 0 for a datagram that can carry a header of that version, -1 for one too short.
int utp_packetVersion(const uint8_t* buf, size_t len);
size_t utp_headerSize(int version);
// Reads header and extensions; false for a packet that is too short, of an invalid type or
// whose extension chain runs past its end (or whose extension bits are not 8 bytes).
bool utp_packetRead(const uint8_t* buf, size_t len, UTPPacket* out);
// Writes the header of h.version at out (room for UTP_HEADER_V0); returns its size.
size_t utp_headerWrite(uint8_t* out, const UTPHeader* h);
// Rewrites the send time, the echoed delay and the acknowledgement of a header in place.
void utp_headerStamp(uint8_t* packet, int version, uint64_t now_us, uint32_t reply_micro);
void utp_headerSetAck(uint8_t* packet, int version, uint16_t ack_nr);
uint16_t utp_headerSeq(const uint8_t* packet, int version);
