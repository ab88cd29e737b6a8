// A frame the manager was told was taken (AckFrame) while its order never
// reached the renderer: it is owed a report until it is handed over.
// Not locked: its owner (RendererSupervisor) holds its own lock around it.
#pragma once

#include <cstdint>

class OwedFrame {
 public:
  void Owe(int32_t frame);
  void Settle();
  bool IsOwed(int32_t frame);
  // The owed frame's number, once: afterwards nothing is owed.
  bool Take(int32_t* frame);

 private:
  bool owed_ = false;
  int32_t frame_ = 0;
};
