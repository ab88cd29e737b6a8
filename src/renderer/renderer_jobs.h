// Which job a renderer belongs to. Jobs are numbered as their receptions
// begin; a launched renderer carries its job's number, and the endpoint from
// which the renderer of the job before announced itself is remembered, so
// that its late going-down report is told from one of the job on hand.
// Not locked: its owner (RendererSupervisor) holds its own lock around it.
#pragma once

#include <cstdint>

class RendererJobs {
 public:
  // Stands for the job on hand, whatever its number.
  static constexpr uint32_t kCurrent = 0;

  uint32_t Current() const;
  // A new job begins; the renderer that announced itself from this endpoint
  // (0, 0 when none did) belonged to the job before.
  void NewJob(uint32_t announcedAddress, uint16_t announcedPort);
  // The job of a renderer that sent from this endpoint.
  uint32_t JobOfSender(uint32_t address, uint16_t port) const;

  // The job whose renderer the process record holds.
  void Launched(uint32_t job);
  uint32_t LaunchedJob() const;

 private:
  uint32_t current_ = 1;
  uint32_t launched_ = 0;
  uint32_t retiredJob_ = 0;
  uint32_t retiredAddress_ = 0;
  uint16_t retiredPort_ = 0;
};
