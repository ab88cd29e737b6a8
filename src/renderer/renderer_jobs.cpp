/*
 * Counts jobs up and keeps one retired endpoint, so a sender is matched to the job before or,
 * failing that, to the job on hand.
 */
#include "renderer/renderer_jobs.h"

uint32_t RendererJobs::Current() const {
  return current_;
}

void RendererJobs::NewJob(uint32_t announcedAddress, uint16_t announcedPort) {
  retiredJob_ = current_;
  retiredAddress_ = announcedAddress;
  retiredPort_ = announcedPort;
  // Never kCurrent, even after a wrap.
  if (++current_ == kCurrent) ++current_;
}

uint32_t RendererJobs::JobOfSender(uint32_t address, uint16_t port) const {
  // Port 0 means no renderer had announced itself, so it matches no sender.
  bool retired = retiredPort_ != 0 && address == retiredAddress_ && port == retiredPort_;
  return retired ? retiredJob_ : current_;
}

void RendererJobs::Launched(uint32_t job) {
  launched_ = job;
}

uint32_t RendererJobs::LaunchedJob() const {
  return launched_;
}
