// The 144-byte datagram exchanged with the manager and the renderer, its
// payload records and the tag tables. Every field is encoded explicitly,
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kPacketSize = 144;
constexpr int kPayloadMax = 128;
constexpr int kFrameResultSize = 68;
constexpr int kFrameOrderSize = 20;
constexpr int kFrameTextSize = 60;

struct Packet {
  uint8_t bytes[kPacketSize];
};

// Offsets within the packet.
constexpr size_t kTagOffset = 0;
constexpr size_t kLengthOffset = 6;
constexpr size_t kChecksumOffset = 8;
constexpr size_t kValueOffset = 12;
constexpr size_t kPayloadOffset = 16;

uint32_t ReadU32(const uint8_t* at);
void WriteU32(uint8_t* at, uint32_t value);
uint16_t ReadU16(const uint8_t* at);
void WriteU16(uint8_t* at, uint16_t value);

uint32_t PacketChecksum(const Packet& packet);
uint32_t StoredChecksum(const Packet& packet);
uint16_t PacketLength(const Packet& packet);
int32_t PacketValue(const Packet& packet);
const uint8_t* PacketPayload(const Packet& packet);

// Clears the packet and fills it: tag with its terminator, payload, length,
// value and checksum.
void BuildPacket(Packet& packet, const char* tag, const void* payload,
                 uint16_t length, int32_t value);

struct FrameResult {
  uint8_t bytes[kFrameResultSize];
};
// A result the server makes itself: frame, code and text, zero behind it.
FrameResult MakeFrameResult(int32_t frame, int32_t code, const char* text);
int32_t FrameResultFrame(const FrameResult& result);
int32_t FrameResultCode(const FrameResult& result);

struct FrameOrder {
  uint8_t bytes[kFrameOrderSize];
};
FrameOrder MakeFrameOrder(const int32_t jobWords[4], int32_t frame);

// Row numbers of the tags sent to the manager.
enum ManagerTag : uint16_t {
  kTagAack = 0,
  kTagFrcm,
  kTagFrer,
  kTagPing,
  kTagRegs,
  kTagUnrg,
  kTagWake,
};
extern const char* const kManagerTags[7];

// Row numbers of the tags sent to the renderer.
enum RendererTag : uint16_t {
  kRendererNewf = 0,
  kRendererCanc,
  kRendererEndj,
};
extern const char* const kRendererTags[3];

// Codes of the received tags; 0 to 19 come from the manager, 20 to 24 from
// the renderer.
enum PacketCode : uint16_t {
  kCodeAack = 0,
  kCodeAbak = 1,
  kCodeCanc = 2,
  kCodeDown = 3,
  kCodeEndj = 4,
  kCodeNewf = 5,
  kCodePing = 6,
  kCodeTake = 7,
  kCodeTime = 8,
  kCodeUbak = 9,
  kCodeSpri = 10,
  kCodePlaceholder = 11,
  kCodeKvup = 20,
  kCodeKvdn = 21,
  kCodeKvrd = 22,
  kCodeKvfr = 23,
  kCodeKver = 24,
  kBadPacket = 0xFFFF,
};
constexpr uint16_t kFirstRendererCode = 20;
extern const char* const kReceivedTags[25];

// The received-tags code of a packet: BadPacket for a wrong checksum or an
// unknown tag.
uint16_t DecodePacketCode(const Packet& packet);

enum AckCode : int32_t {
  kAckResult = 0x1000,
  kAckPing = 0x1001,
  kAckFrame = 0x1002,
  kAckEndJob = 0x1003,
  kAckCancel = 0x1004,
  kAckReset = 0x1005,
  kAckReady = 0x1006,
  kAckIdle = 0x1007,
};
