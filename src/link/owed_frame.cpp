#include "link/owed_frame.h"

void OwedFrame::Owe(int32_t frame) {
  std::lock_guard<std::mutex> guard(lock_);
  owed_ = true;
  frame_ = frame;
}

void OwedFrame::Settle() {
  std::lock_guard<std::mutex> guard(lock_);
  owed_ = false;
}

bool OwedFrame::IsOwed(int32_t frame) {
  std::lock_guard<std::mutex> guard(lock_);
  return owed_ && frame_ == frame;
}

bool OwedFrame::Take(int32_t* frame) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!owed_) return false;
  owed_ = false;
  *frame = frame_;
  return true;
}
