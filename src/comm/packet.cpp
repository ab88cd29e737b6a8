/*
 * Turns packets, frame results and frame orders into bytes and back, one byte at a time, so the
 * layout does not depend on the machine's byte order or alignment. BuildPacket fills a whole
 * datagram and seals it with a checksum; DecodePacketCode goes the other way, checking the sum
 * before it looks up the tag. The readers in between take single fields from fixed offsets and
 * check nothing, so decode a received packet first.
 */
#include "comm/packet.h"

#include <cstring>

const char* const kManagerTags[7] = {"AACK", "FRCM", "FRER", "PING",
                                     "REGS", "UNRG", "WAKE"};

const char* const kRendererTags[3] = {"NEWF", "CANC", "ENDJ"};

// The index is the code, so the order must match PacketCode. The nine XxXx rows fill 11 to 19 and
// put KVUP at 20; a packet that carries XxXx itself decodes as 11, the first match.
const char* const kReceivedTags[25] = {
    "AACK", "ABAK", "CANC", "DOWN", "ENDJ", "NEWF", "PING", "TAKE", "TIME",
    "UBAK", "SPRI", "XxXx", "XxXx", "XxXx", "XxXx", "XxXx", "XxXx", "XxXx",
    "XxXx", "XxXx", "KVUP", "KVDN", "KVRD", "KVFR", "KVER"};

uint32_t ReadU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void WriteU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint16_t ReadU16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

void WriteU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// Leaves the checksum's own word out, so the sum is the same before and after it is stored.
// Overflow wraps modulo 2^32.
uint32_t PacketChecksum(const Packet& packet) {
  uint32_t sum = 0;
  for (size_t offset = 0; offset < kPacketSize; offset += 4) {
    if (offset != kChecksumOffset) sum += ReadU32(packet.bytes + offset);
  }
  return sum;
}

uint32_t StoredChecksum(const Packet& packet) {
  return ReadU32(packet.bytes + kChecksumOffset);
}

uint16_t PacketLength(const Packet& packet) {
  return ReadU16(packet.bytes + kLengthOffset);
}

int32_t PacketValue(const Packet& packet) {
  return static_cast<int32_t>(ReadU32(packet.bytes + kValueOffset));
}

const uint8_t* PacketPayload(const Packet& packet) {
  return packet.bytes + kPayloadOffset;
}

void BuildPacket(Packet& packet, const char* tag, const void* payload,
                 uint16_t length, int32_t value) {
  std::memset(packet.bytes, 0, sizeof packet.bytes);
  std::memcpy(packet.bytes + kTagOffset, tag, 4);
  // An oversized length is cut, not refused: 200 is sent and recorded as 128.
  if (length > kPayloadMax) length = kPayloadMax;
  if (length != 0 && payload != nullptr) {
    std::memcpy(packet.bytes + kPayloadOffset, payload, length);
  }
  WriteU16(packet.bytes + kLengthOffset, length);
  WriteU32(packet.bytes + kValueOffset, static_cast<uint32_t>(value));
  // Has to come last, because the sum covers the tag, length, value and payload.
  WriteU32(packet.bytes + kChecksumOffset, PacketChecksum(packet));
}

FrameResult MakeFrameResult(int32_t frame, int32_t code, const char* text) {
  FrameResult result = {};
  WriteU32(result.bytes, static_cast<uint32_t>(frame));
  WriteU32(result.bytes + 4, static_cast<uint32_t>(code));
  size_t n = std::strlen(text);
  // At most 59 characters are copied, so the zeroed record keeps a terminator.
  if (n > kFrameTextSize - 1) n = kFrameTextSize - 1;
  std::memcpy(result.bytes + 8, text, n);
  return result;
}

int32_t FrameResultFrame(const FrameResult& result) {
  return static_cast<int32_t>(ReadU32(result.bytes));
}

int32_t FrameResultCode(const FrameResult& result) {
  return static_cast<int32_t>(ReadU32(result.bytes + 4));
}

FrameOrder MakeFrameOrder(const int32_t jobWords[4], int32_t frame) {
  FrameOrder order = {};
  for (int i = 0; i < 4; ++i) {
    WriteU32(order.bytes + 4 * i, static_cast<uint32_t>(jobWords[i]));
  }
  WriteU32(order.bytes + 16, static_cast<uint32_t>(frame));
  return order;
}

uint16_t DecodePacketCode(const Packet& packet) {
  if (PacketChecksum(packet) != StoredChecksum(packet)) return kBadPacket;
  for (uint16_t code = 0; code < 25; ++code) {
    if (std::memcmp(packet.bytes, kReceivedTags[code], 4) == 0) return code;
  }
  return kBadPacket;
}
