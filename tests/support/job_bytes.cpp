#include "support/job_bytes.h"

#include <algorithm>
#include <cstring>

#include "comm/packet.h"

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  // Neighbours differ by 7 modulo 251, so the run 0, 7, 14 repeats only after 251 bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

std::string JobHeaderBytes(const std::string& name, uint32_t fileSize, uint32_t archiveSize) {
  std::string header(444, '\0');
  auto* at = reinterpret_cast<uint8_t*>(&header[0]);
  std::memcpy(at, "NJOB", 4);
  for (int i = 4; i < 32; ++i) at[i] = static_cast<uint8_t>(0xA0 + i);
  WriteU32(at + 32, fileSize);
  // A name of 344 bytes or more fills the field with no terminating zero.
  std::memcpy(at + 36, name.data(), std::min<size_t>(name.size(), 344));
  WriteU32(at + 380, archiveSize);
  for (int i = 384; i < 444; ++i) at[i] = static_cast<uint8_t>(i);
  return header;
}
