/*
 * Counts the calls that hold a lent face so that a take-back can wait them out. Slot::Clear nulls
 * the face first, which turns new holds away, then sleeps until Release brings the count to zero.
 * Lender detaches its slots under its lock and clears them outside it.
 */
#include "app/port/lent.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quav::port {

namespace lent {

void Slot::Set(void* face) {
  std::lock_guard lock(mu_);
  face_ = face;
}

void* Slot::Hold() {
  std::lock_guard lock(mu_);
  if (face_ != nullptr) ++holds_;
  return face_;
}

void Slot::Release() {
  std::lock_guard lock(mu_);
  if (--holds_ == 0) released_.notify_all();
}

void Slot::Clear() {
  std::unique_lock lock(mu_);
  face_ = nullptr;
  released_.wait(lock, [this] { return holds_ == 0; });
}

}  // namespace lent

Lender::Lender(Lender&& other) noexcept {
  std::lock_guard lock(other.mu_);
  slots_.swap(other.slots_);
}

Lender& Lender::operator=(Lender&& other) noexcept {
  if (this != &other) {
    TakeBack();
    // Going through a local means the two lenders' locks are never held together, so crossing
    // moves cannot deadlock.
    std::vector<std::shared_ptr<lent::Slot>> moved;
    {
      std::lock_guard lock(other.mu_);
      moved.swap(other.slots_);
    }
    std::lock_guard lock(mu_);
    slots_ = std::move(moved);
  }
  return *this;
}

void Lender::TakeBack() {
  std::vector<std::shared_ptr<lent::Slot>> slots;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  for (const std::shared_ptr<lent::Slot>& s : slots) s->Clear();
}

void Lender::add(std::shared_ptr<lent::Slot> slot) {
  std::lock_guard lock(mu_);
  slots_.push_back(std::move(slot));
}

}  // namespace quav::port
