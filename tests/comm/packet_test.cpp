/*
 * Pins the byte layout of packets and frame records, their checksum and the decoding of tags.
 * Packets come from Built; the tests then compare raw bytes or hand the packet to
 * DecodePacketCode. Where a decode test edits a packet afterwards, it either leaves the stored
 * checksum stale, so that the packet must be refused, or renews it with Reseal, so that the tag
 * alone decides.
 */
#include "comm/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The packet is filled with 0xAB first, so a byte that BuildPacket forgets to write shows up as
// 0xAB instead of passing for a zero.
Packet Built(const char* tag, const void* payload, uint16_t length, int32_t value) {
  Packet packet;
  std::memset(packet.bytes, 0xAB, sizeof packet.bytes);
  BuildPacket(packet, tag, payload, length, value);
  return packet;
}

// Needed after each edit that is meant to get past the checksum test of DecodePacketCode.
void Reseal(Packet& packet) {
  WriteU32(packet.bytes + kChecksumOffset, PacketChecksum(packet));
}

TEST(PacketFormat, FieldsLieAtTheirOffsetsLittleEndian) {
  const uint8_t payload[3] = {0x11, 0x22, 0x33};
  Packet p = Built("FRER", payload, 3, 0x01020304);
  EXPECT_EQ(std::memcmp(p.bytes, "FRER", 4), 0);
  EXPECT_EQ(p.bytes[4], 0);
  EXPECT_EQ(p.bytes[5], 0);
  EXPECT_EQ(p.bytes[6], 3);
  EXPECT_EQ(p.bytes[7], 0);
  const uint8_t value[4] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(p.bytes + 12, value, 4), 0);
  EXPECT_EQ(std::memcmp(p.bytes + 16, payload, 3), 0);
  // The payload ends at 16 + 3 = 19; from there the 0xAB filling must have been cleared up to the
  // last byte.
  for (int i = 19; i < kPacketSize; ++i) EXPECT_EQ(p.bytes[i], 0) << i;
  uint32_t sum = PacketChecksum(p);
  const uint8_t stored[4] = {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8),
                             static_cast<uint8_t>(sum >> 16),
                             static_cast<uint8_t>(sum >> 24)};
  EXPECT_EQ(std::memcmp(p.bytes + 8, stored, 4), 0);
}

TEST(PacketFormat, KnownChecksums) {
  FrameResult result = MakeFrameResult(7, 1, "abc");
  // Every payload word counts: bytes 0xFF down to 0x80, none of them zero.
  uint8_t full[kPayloadMax];
  for (int i = 0; i < kPayloadMax; ++i) full[i] = static_cast<uint8_t>(0xFF - i);
  struct Case {
    Packet packet;
    uint32_t checksum;
  };
  // The sum is easy to follow for short packets: "PING" read as a little-endian word is
  // 0x474E4950, and the other words are zero. "AACK" is 0x4B434141, and its value field adds
  // 0x1001 to give 0x4B435142.
  const Case cases[] = {
      {Built("PING", nullptr, 0, 0), 0x474E4950u},
      {Built("AACK", nullptr, 0, kAckPing), 0x4B435142u},
      {Built("FRCM", result.bytes, kFrameResultSize, 0), 0x4DEAB4AFu},
      // Worked out apart from this code, by a few lines of Python summing the
      // 36 little-endian words but the third, modulo 2^32.
      {Built("FRER", full, kPayloadMax, -2), 0x2ABD6A64u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PacketChecksum(c.packet), c.checksum);
    EXPECT_EQ(StoredChecksum(c.packet), c.checksum);
  }
}

TEST(PacketFormat, ChecksumIgnoresItsOwnField) {
  Packet p = Built("PING", nullptr, 0, 0);
  WriteU32(p.bytes + kChecksumOffset, 0xDEADBEEF);
  EXPECT_EQ(PacketChecksum(p), 0x474E4950u);
}

TEST(PacketFormat, FrameRecords) {
  FrameResult result = MakeFrameResult(-3, 1, "Kelvo rebooted");
  EXPECT_EQ(FrameResultFrame(result), -3);
  EXPECT_EQ(FrameResultCode(result), 1);
  // The frame comes first, with -3 as fd ff ff ff, then the code; the text starts at byte 8.
  EXPECT_EQ(std::memcmp(result.bytes, "\xfd\xff\xff\xff\x01\x00\x00\x00", 8), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(result.bytes + 8), "Kelvo rebooted");
  // The text has 14 characters, so its terminating zero and the unused rest start at byte 22.
  for (int i = 8 + 14; i < kFrameResultSize; ++i) EXPECT_EQ(result.bytes[i], 0) << i;

  std::string longText(80, 'y');
  FrameResult cut = MakeFrameResult(0, 1, longText.c_str());
  // Of 80 characters the record keeps what fits before its last byte, which stays zero to end the
  // text.
  EXPECT_EQ(cut.bytes[kFrameResultSize - 1], 0);

  const int32_t words[4] = {1, 2, 0x01020304, -1};
  FrameOrder order = MakeFrameOrder(words, 9);
  const uint8_t expected[kFrameOrderSize] = {1, 0, 0, 0, 2, 0, 0, 0, 4, 3,
                                             2, 1, 0xff, 0xff, 0xff, 0xff, 9, 0, 0, 0};
  EXPECT_EQ(std::memcmp(order.bytes, expected, kFrameOrderSize), 0);
}

TEST(PacketDecode, EveryReceivedTagGivesItsCode) {
  for (uint16_t code = 0; code < 25; ++code) {
    Packet p = Built(kReceivedTags[code], nullptr, 0, 0);
    // The tags in rows 11 to 19 share one code: row 15, for instance, decodes as 11, while row 20
    // keeps 20.
    uint16_t expected = code >= 11 && code <= 19 ? 11 : code;
    EXPECT_EQ(DecodePacketCode(p), expected) << kReceivedTags[code];
  }
}

TEST(PacketDecode, DamagedOrUnknownPacketsAreBad) {
  Packet changedValue = Built("PING", nullptr, 0, 0);
  // Written without Reseal, so the stored checksum no longer matches. The lower-case and unknown
  // tags below have a valid checksum and fail by name.
  WriteU32(changedValue.bytes + kValueOffset, 1);
  Packet changedPayload = Built("KVFR", nullptr, 0, 0);
  changedPayload.bytes[100] = 1;
  Packet lowerCase = Built("ping", nullptr, 0, 0);
  Packet unknown = Built("WAKE", nullptr, 0, 0);
  for (const Packet* p : {&changedValue, &changedPayload, &lowerCase, &unknown}) {
    EXPECT_EQ(DecodePacketCode(*p), kBadPacket);
  }
}

TEST(PacketDecode, OnlyTheFirstFourBytesNameTheTag) {
  Packet p = Built("NEWF", nullptr, 0, 12);
  p.bytes[4] = 'X';
  WriteU16(p.bytes + kLengthOffset, 99);
  // Without this the packet would be refused for its checksum, and the test would say nothing
  // about the tag.
  Reseal(p);
  EXPECT_EQ(DecodePacketCode(p), kCodeNewf);
  EXPECT_EQ(PacketValue(p), 12);
}

TEST(PacketTables, RowsInOrder) {
  const char* manager[] = {"AACK", "FRCM", "FRER", "PING", "REGS", "UNRG", "WAKE"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(kManagerTags[i], manager[i]);
  const char* renderer[] = {"NEWF", "CANC", "ENDJ"};
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(kRendererTags[i], renderer[i]);
  EXPECT_EQ(kAckResult, 0x1000);
  EXPECT_EQ(kAckIdle, 0x1007);
}

}  // namespace
