#include "renderer/renderer_effects.h"

#include <cstdio>
#include <cstring>

#include "env/log.h"

RendererEffect& RendererEffects::Add(RendererEffect::Kind kind, uint32_t job) {
  // No transition leaves more than kMax; a longer list would be a fault of
  // the supervisor's, whose items past the last slot take it over in turn.
  RendererEffect& item = items_[count_ < kMax ? count_++ : kMax - 1];
  std::memset(&item, 0, sizeof item);
  item.kind = kind;
  item.job = job;
  return item;
}

int RendererEffects::ToManager(uint32_t job, uint16_t tagIndex, const void* payload,
                               uint16_t length, int32_t value) {
  RendererEffect& item = Add(RendererEffect::kToManager, job);
  item.tag = tagIndex;
  item.value = value;
  item.length = length <= sizeof item.payload ? length : 0;
  if (payload != nullptr && item.length != 0) std::memcpy(item.payload, payload, item.length);
  return static_cast<int>(&item - items_);
}

int RendererEffects::ToRenderer(uint32_t job, const ConnectionInfo& renderer, uint16_t tagIndex,
                                const void* payload, uint16_t length) {
  renderer_ = renderer;
  int index = ToManager(job, tagIndex, payload, length, 0);
  items_[index].kind = RendererEffect::kToRenderer;
  return index;
}

void RendererEffects::RemoveJobFiles(uint32_t job, const char* jobPath) {
  if (jobPath == nullptr || jobPath[0] == 0) return;
  std::snprintf(jobFile_, sizeof jobFile_, "%s", jobPath);
  Add(RendererEffect::kRemoveJobFiles, job);
}

void RendererEffects::OnRenderer(RendererEffect::Kind kind, uint32_t job, uint32_t generation,
                                 int32_t value) {
  if (generation == 0) return;
  RendererEffect& item = Add(kind, job);
  item.generation = generation;
  item.value = value;
}

void RendererEffects::Recycle(uint32_t job, float seconds) {
  Add(RendererEffect::kRecycle, job).seconds = seconds;
}

void RendererEffects::Withdraw(uint32_t job) { Add(RendererEffect::kWithdraw, job); }

void RendererEffects::SetPriority(uint32_t job, uint32_t generation, uint32_t withUser,
                                  uint32_t withoutUser) {
  if (generation == 0) return;
  RendererEffect& item = Add(RendererEffect::kSetPriority, job);
  item.generation = generation;
  item.value = static_cast<int32_t>(withUser);
  item.word = withoutUser;
}

// Formatted when run, so that the log keeps the format's own line breaks.
void RendererEffects::Log(RendererEffect& item, const char* format, va_list args) {
  item.format = format;
  if (std::strchr(format, '%') != nullptr) item.arg = va_arg(args, int);
}

void RendererEffects::LogEvent(uint32_t job, uint16_t type, const char* format, ...) {
  RendererEffect& item = Add(RendererEffect::kLogEvent, job);
  item.tag = type;
  va_list args;
  va_start(args, format);
  Log(item, format, args);
  va_end(args);
}

void RendererEffects::LogDebug(uint32_t job, const char* format, ...) {
  RendererEffect& item = Add(RendererEffect::kLogDebug, job);
  va_list args;
  va_start(args, format);
  Log(item, format, args);
  va_end(args);
}

void RendererEffects::LogLine(uint32_t job, uint16_t type, const char* format, ...) {
  RendererEffect& item = Add(RendererEffect::kLogLine, job);
  item.tag = type;
  va_list args;
  va_start(args, format);
  std::vsnprintf(item.line, sizeof item.line, format, args);
  va_end(args);
}
