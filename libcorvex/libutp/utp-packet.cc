/*
 * Converts between the wire layout of the two uTP header versions and one UTPHeader in host byte
 * order. A received datagram is classified by its leading bytes, its header decoded and its
 * extension chain walked; the resulting UTPPacket points into the caller's buffer and is valid
 * only as long as that buffer. Going out, a header is written once in full, and the patching
 * functions later change single fields at offsets that must match the writer's.
 */
#include "libcorvex/libutp/utp-packet.h"

#include <string.h>

namespace {

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void readV1(const uint8_t* b, UTPHeader* h) {
    h->version = 1;
    h->type = b[0] >> 4;
    h->ext = b[1];
    h->connid = get16(b + 2);
    h->tv_sec = 0;
    h->tv_usec = get32(b + 4);
    h->reply_micro = get32(b + 8);
    h->windowsize = get32(b + 12);
    h->seq_nr = get16(b + 16);
    h->ack_nr = get16(b + 18);
}

void readV0(const uint8_t* b, UTPHeader* h) {
    h->version = 0;
    h->connid = get32(b);
    h->tv_sec = get32(b + 4);
    h->tv_usec = get32(b + 8);
    h->reply_micro = get32(b + 12);
    h->windowsize = static_cast<uint32_t>(b[16]) * UTP_PACKET_UNIT;
    h->ext = b[17];
    h->type = b[18];
    h->seq_nr = get16(b + 19);
    h->ack_nr = get16(b + 21);
}

}  // namespace

int utp_packetVersion(const uint8_t* buf, size_t len) {
    if (len < UTP_HEADER_V1)
        return -1;
    // Version 1 packs the type into the high four bits and the version into the low four: 0x41 is
    // an ST_SYN. What does not fit that pattern is taken for version 0 if 23 bytes are there.
    if ((buf[0] & 0x0F) == 1 && buf[0] < (ST_NUM_STATES << 4) && buf[1] <= UTP_EXT_BITS)
        return 1;
    return len >= UTP_HEADER_V0 ? 0 : -1;
}

size_t utp_headerSize(int version) {
    return version == 1 ? UTP_HEADER_V1 : UTP_HEADER_V0;
}

bool utp_packetRead(const uint8_t* buf, size_t len, UTPPacket* out) {
    *out = UTPPacket{};
    const int version = utp_packetVersion(buf, len);
    if (version < 0)
        return false;
    if (version == 1)
        readV1(buf, &out->h);
    else
        readV0(buf, &out->h);
    // A version 1 type was bounded by the version test, but a version 0 type is a raw byte.
    if (out->h.type >= ST_NUM_STATES)
        return false;
    size_t pos = utp_headerSize(version);
    for (uint8_t ext = out->h.ext; ext != UTP_EXT_NONE;) {
        // pos stays at or below len, so len - pos cannot wrap. Two bytes are needed for the next
        // type and the length.
        if (len - pos < 2)
            return false;
        const uint8_t next = buf[pos];
        const size_t extLen = buf[pos + 1];
        pos += 2;
        if (extLen > len - pos)
            return false;
        if (ext == UTP_EXT_SACK) {
            out->sack = buf + pos;
            out->sack_len = extLen;
        } else if (ext == UTP_EXT_BITS) {
            if (extLen != UTP_EXT_BITS_LEN)
                return false;
            out->ext_bits = buf + pos;
        }
        pos += extLen;
        ext = next;
    }
    out->payload = buf + pos;
    out->payload_len = len - pos;
    return true;
}

size_t utp_headerWrite(uint8_t* out, const UTPHeader* h) {
    if (h->version == 1) {
        out[0] = static_cast<uint8_t>(h->type << 4 | 1);
        out[1] = h->ext;
        put16(out + 2, static_cast<uint16_t>(h->connid));
        put32(out + 4, h->tv_usec);
        put32(out + 8, h->reply_micro);
        put32(out + 12, h->windowsize);
        put16(out + 16, h->seq_nr);
        put16(out + 18, h->ack_nr);
        return UTP_HEADER_V1;
    }
    put32(out, h->connid);
    put32(out + 4, h->tv_sec);
    put32(out + 8, h->tv_usec);
    put32(out + 12, h->reply_micro);
    // Rounded up, so a window of 1 byte is sent as 1 unit and not as a closed window; more than
    // 255 units (89250 bytes) does not fit the byte.
    const uint32_t units = (h->windowsize + UTP_PACKET_UNIT - 1) / UTP_PACKET_UNIT;
    out[16] = static_cast<uint8_t>(units > 255 ? 255 : units);
    out[17] = h->ext;
    out[18] = h->type;
    put16(out + 19, h->seq_nr);
    put16(out + 21, h->ack_nr);
    return UTP_HEADER_V0;
}

void utp_headerStamp(uint8_t* packet, int version, uint64_t now_us, uint32_t reply_micro) {
    // Version 1 has one field for the low 32 bits of the microseconds; version 0 splits 2500000
    // into 2 and 500000.
    if (version == 1) {
        put32(packet + 4, static_cast<uint32_t>(now_us));
        put32(packet + 8, reply_micro);
    } else {
        put32(packet + 4, static_cast<uint32_t>(now_us / 1000000));
        put32(packet + 8, static_cast<uint32_t>(now_us % 1000000));
        put32(packet + 12, reply_micro);
    }
}

void utp_headerSetAck(uint8_t* packet, int version, uint16_t ack_nr) {
    put16(packet + (version == 1 ? 18 : 21), ack_nr);
}

uint16_t utp_headerSeq(const uint8_t* packet, int version) {
    return get16(packet + (version == 1 ? 16 : 19));
}
