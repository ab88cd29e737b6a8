#include "link/config_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/packet.h"

namespace {

TEST(ConfigurationBlock, FieldsLieAtTheirOffsetsLittleEndian) {
  MachineDescription machine;
  std::memset(&machine, 0, sizeof machine);
  machine.memory = {32, 41, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555,
                    0x66666666};
  machine.system = {9,          0xBEEF,     4096, 0x10000, 0x7FFEFFFF, 0xF, 4, 8664,
                    0x00010000, 6,          0x9E0A};
  machine.version.size = 148;
  machine.version.majorVersion = 6;
  machine.version.minorVersion = 1;
  machine.version.buildNumber = 7601;
  machine.version.platformId = 2;
  std::snprintf(machine.version.csdVersion, sizeof machine.version.csdVersion, "Pack 1");
  std::snprintf(machine.userName, sizeof machine.userName, "render");
  std::snprintf(machine.tempDir, sizeof machine.tempDir, "T");

  ConfigurationBlock block;
  // Filled with a pattern, so that a byte the encoder leaves unwritten shows up in the zero checks
  // at the end.
  std::memset(block.bytes, 0xCC, sizeof block.bytes);
  EncodeConfigurationBlock(machine, block);
  const uint8_t* b = block.bytes;

  struct Word {
    size_t offset;
    uint32_t value;
  };
  // Two 16-bit fields share a word at 32 and 64, the first in the low half: 9 and 0xBEEF read as
  // 0xBEEF0009.
  const Word words[] = {
      {0, 32},           {4, 41},          {8, 0x11111111},  {12, 0x22222222},
      {16, 0x33333333},  {20, 0x44444444}, {24, 0x55555555}, {28, 0x66666666},
      {32, 0xBEEF0009},  {36, 4096},       {40, 0x10000},    {44, 0x7FFEFFFF},
      {48, 0xF},         {52, 4},          {56, 8664},       {60, 0x10000},
      {64, 0x9E0A0006},  {68, 148},        {72, 6},          {76, 1},
      {80, 7601},        {84, 2},
  };
  for (const Word& w : words) EXPECT_EQ(ReadU32(b + w.offset), w.value) << w.offset;
  EXPECT_EQ(b[32], 9);  // little-endian: the architecture's low byte first
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 88), "Pack 1");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 216), "render");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 476), "T");
  // Whatever no field fills is zero.
  struct Range {
    size_t from, to;
  };
  // Each range starts right behind the text, so it covers the terminator too: "Pack 1" has 6
  // characters, hence 88 + 6.
  const Range clear[] = {{88 + 6, 216}, {216 + 6, 476}, {476 + 1, 736}};
  for (const Range& r : clear) {
    for (size_t i = r.from; i < r.to; ++i) ASSERT_EQ(b[i], 0) << i;
  }
}

TEST(ConfigurationBlock, TempDirectoryComesFromTempThenTmp) {
  // 259 characters and the terminator fill 260 bytes, the longest path that fits; one more is
  // refused.
  const std::string fits(259, 't');
  const std::string tooLong(260, 't');
  struct Case {
    const char* temp;
    const char* tmp;
    std::string expected;
  };
  const Case cases[] = {
      {"C:\\TEMP", "C:\\TMP", "C:\\TEMP"},
      {nullptr, "C:\\TMP", "C:\\TMP"},
      {nullptr, nullptr, ""},
      {"", "C:\\TMP", ""},  // set, if empty
      {fits.c_str(), nullptr, fits},
      // A cut path would name another directory; no fallback to TMP either.
      {tooLong.c_str(), "C:\\TMP", ""},
      {nullptr, tooLong.c_str(), ""},
  };
  for (const Case& c : cases) {
    char out[kConfigTextSize];
    // Without this, a buffer that was never written might pass for an empty result.
    std::memset(out, 'x', sizeof out);
    ChooseTempDir(c.temp, c.tmp, out);
    EXPECT_EQ(out, c.expected) << (c.temp ? c.temp : "(unset)");
  }
}

TEST(ConfigurationBlock, ThisMachineIsDescribed) {
  MachineDescription machine;
  DescribeMachine(machine);
  EXPECT_EQ(machine.memory.length, 32u);
  EXPECT_EQ(machine.version.size, 148u);
  EXPECT_EQ(machine.version.platformId, 2u);
  EXPECT_GE(machine.version.majorVersion, 1u);
  EXPECT_LE(machine.memory.memoryLoad, 100u);
  EXPECT_GT(machine.memory.totalPhys, 0u);
  EXPECT_LE(machine.memory.availPhys, machine.memory.totalPhys);
  EXPECT_GE(machine.system.numberOfProcessors, 1u);
  EXPECT_NE(machine.system.activeProcessorMask, 0u);
  uint32_t page = machine.system.pageSize;
  EXPECT_GE(page, 4096u);
  // True of powers of two alone: 4096 & 4095 is 0, while 6144 & 6143 leaves 4096.
  EXPECT_EQ(page & (page - 1), 0u);
  EXPECT_LT(machine.system.minimumApplicationAddress, machine.system.maximumApplicationAddress);
  // Looks for the terminator inside the array, so that reading the text cannot run past its end.
  EXPECT_NE(std::memchr(machine.version.csdVersion, 0, sizeof machine.version.csdVersion),
            nullptr);
  EXPECT_STRNE(machine.userName, "");
}

}  // namespace
