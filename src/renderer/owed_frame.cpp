#include "renderer/owed_frame.h"

void OwedFrame::Owe(int32_t frame) {
  owed_ = true;
  frame_ = frame;
}

void OwedFrame::Settle() {
  owed_ = false;
}

bool OwedFrame::IsOwed(int32_t frame) {
  return owed_ && frame_ == frame;
}

bool OwedFrame::Take(int32_t* frame) {
  if (!owed_) return false;
  owed_ = false;
  *frame = frame_;
  return true;
}
