// A face one module lends another built before it, once both are built: the host hands it over
// before any module starts, and the lender takes it back as the lender closes. Each call through
// it holds it; a take-back returns once no call through it runs, so that no module is called
// through a lent face once its lender has closed. The calls made through a lent face are short
// reads and writes, but for one: the session module, before it types a message into the
// secretary's idle run, holds the secretary's face while the secretary restarts that run, so the
// secretary's take-back may wait that restart out.
//
// A taker keeps a Lent<Face> where it would keep the pointer; a lender keeps one Lender for all
// it lends. A face given when the slot is made (a test's fake, a face of a module built earlier)
// stays for the slot's life.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quav::port {

template <class Face>
class Lent;

namespace lent {

// What a taker's slot and its lender share: the face and the count of calls that hold it.
class Slot {
 public:
  void Set(void* face);
  // The face, counted as a call that holds it; none when nothing is lent.
  void* Hold();
  void Release();
  // Nothing is lent from here on; returns once no call holds the face.
  void Clear();

 private:
  std::mutex mu_;  // guards face_ and holds_
  std::condition_variable released_;
  void* face_ = nullptr;
  int holds_ = 0;
};

}  // namespace lent

// What one module lent; its Close takes it all back.
class Lender {
 public:
  Lender() = default;
  // Takes back what is still lent.
  ~Lender() { TakeBack(); }
  // What the other lent is this one's to take back.
  Lender(Lender&& other) noexcept;
  // Takes back what this one lent; then as the move above.
  Lender& operator=(Lender&& other) noexcept;
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;

  // Takes back every face lent through it, each once no call holds it. Idempotent.
  void TakeBack();

 private:
  template <class Face>
  friend class Lent;
  void add(std::shared_ptr<lent::Slot> slot);

  std::mutex mu_;  // guards slots_
  std::vector<std::shared_ptr<lent::Slot>> slots_;
};

// A lent face held for one call: its lender's take-back waits until it goes. Empty when nothing
// is lent.
template <class Face>
class Held {
 public:
  Held() = default;
  ~Held() {
    if (face_ != nullptr) slot_->Release();
  }
  Held(Held&& other) noexcept
      : slot_(std::move(other.slot_)), face_(std::exchange(other.face_, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      if (face_ != nullptr) slot_->Release();
      slot_ = std::move(other.slot_);
      face_ = std::exchange(other.face_, nullptr);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  explicit operator bool() const { return face_ != nullptr; }
  Face* operator->() const { return face_; }
  Face& operator*() const { return *face_; }

 private:
  friend class Lent<Face>;
  Held(std::shared_ptr<lent::Slot> slot, Face* face) : slot_(std::move(slot)), face_(face) {}

  std::shared_ptr<lent::Slot> slot_;
  Face* face_ = nullptr;
};

// A taker's slot of a face: none until it is lent, and none again once its lender took it back.
template <class Face>
class Lent {
 public:
  Lent() = default;
  // A face given for the slot's life; none: nothing until one is lent.
  Lent(Face* given) {  // NOLINT(google-explicit-constructor): a slot is set as its pointer was
    slot_->Set(given);
  }
  Lent(Lent&&) noexcept = default;
  Lent& operator=(Lent&&) noexcept = default;
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

  // Lends the face until the lender takes it back; before any call through it.
  void Lend(Face* face, Lender& by) {
    slot_->Set(face);
    by.add(slot_);
  }
  // The face for one call; empty when nothing is lent.
  Held<Face> Hold() const {
    void* face = slot_->Hold();
    if (face == nullptr) return {};
    return Held<Face>(slot_, static_cast<Face*>(face));
  }

 private:
  std::shared_ptr<lent::Slot> slot_ = std::make_shared<lent::Slot>();
};

}  // namespace quav::port
