// What a manager sends for a job: its header and data whose bytes differ from
// their neighbours, so that a shifted or dropped byte shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string Pattern(size_t size, int seed = 0);

// The 444-byte job header; the bytes that the server carries unread are set
// too, to prove they are kept.
std::string JobHeaderBytes(const std::string& name, uint32_t fileSize, uint32_t archiveSize = 0);
