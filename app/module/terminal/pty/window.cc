#include "app/module/terminal/pty/window.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "base/wait.h"

namespace quav::terminal::pty {

Window::Window(int max, int geometry_max, int geometry_page, int cols, int rows)
    : max_(std::max(max, 1)),
      geometry_max_(std::max(geometry_max, 1)),
      geometry_page_(std::max(geometry_page, 1)) {
  geometry_.push_back({0, cols, rows});
}

Window::Ring::~Ring() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void Window::Ring::Make(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  size_ = n;
}

void Window::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  WriteHeld(bytes);
}

void Window::WriteHeld(std::string_view bytes) {
  if (bytes.empty()) return;
  if (ring_.empty()) ring_.Make(static_cast<size_t>(max_));
  const auto cap = static_cast<size_t>(max_);
  if (bytes.size() > cap) {
    next_ += static_cast<int64_t>(bytes.size() - cap);
    bytes.remove_prefix(bytes.size() - cap);
  }
  size_t pos = static_cast<size_t>(next_ % max_);
  size_t first = std::min(bytes.size(), cap - pos);
  std::copy_n(bytes.data(), first, ring_.data() + pos);
  std::copy_n(bytes.data() + first, bytes.size() - first, ring_.data());
  next_ += static_cast<int64_t>(bytes.size());
  TrimGeometry();
  Wake();
}

void Window::ResizeRetained(int cols, int rows, const RetainedChange& change) {
  std::lock_guard lock(mu_);
  if (ended_) throw base::Error(service::ErrShellNotRunning);
  bool uncertain = change([this](std::string_view b) { WriteHeld(b); });
  if (uncertain && !geometry_uncertain_) geometry_uncertain_ = next_;
  geometry_.push_back({next_, cols, rows});
  TrimGeometry();
  Wake();
}

void Window::Resize(int cols, int rows, const std::function<void()>& change) {
  ResizeRetained(cols, rows, [&](const HeldWriter&) {
    change();
    return false;
  });
}

void Window::End() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  Wake();
}

int64_t Window::Start() const {
  std::lock_guard lock(mu_);
  return StartHeld();
}

int64_t Window::StartHeld() const { return std::max<int64_t>(0, next_ - max_); }

void Window::Wake() {
  ++changes_;
  changed_.notify_all();
}

// The record in force at an offset; of several records at that very offset, the first, so a read
// from there receives all of them.
size_t Window::Anchor(int64_t offset) const {
  auto it =
      std::lower_bound(geometry_.begin(), geometry_.end(), offset,
                       [](const service::Geometry& g, int64_t off) { return g.Offset < off; });
  size_t i = static_cast<size_t>(it - geometry_.begin());
  if (it != geometry_.end() && it->Offset == offset) return i;
  return i == 0 ? 0 : i - 1;
}

void Window::TrimGeometry() {
  size_t a = Anchor(StartHeld());
  const auto keep = static_cast<size_t>(geometry_max_);
  if (geometry_.size() - a > keep) {
    a = geometry_.size() - keep;
    geometry_lost_ = true;
  }
  if (a == 0) return;
  geometry_.erase(geometry_.begin(), geometry_.begin() + static_cast<std::ptrdiff_t>(a));
  geometry_base_ += static_cast<int64_t>(a);
}

service::Chunk Window::ReadOutput(const base::Context& ctx, int64_t from, int max,
                                  std::chrono::milliseconds wait, std::optional<int64_t> cursor) {
  // The long poll's wait is measured on the context's clock.
  const base::Context within = ctx.WithTimeout(std::max(wait, std::chrono::milliseconds(0)));

  std::unique_lock lock(mu_);
  int64_t last = geometry_base_ + static_cast<int64_t>(geometry_.size()) - 1;
  if (from >= next_ && !ended_ && !(cursor && *cursor < last) && !within.Done()) {
    // Any change answers the poll: output, a size change or the end.
    const uint64_t seen = changes_;
    base::Wait(changed_, lock, within, [&] { return changes_ != seen; });
  }

  service::Chunk c;
  const service::Geometry& first = geometry_.front();
  int64_t start = StartHeld();
  if (cursor) {
    // Output older than the oldest kept size has no size to be drawn with: treat it as gone.
    start = std::max(start, first.Offset);
    if (geometry_lost_ && ((*cursor == 0 && from <= first.Offset) ||
                           (*cursor >= 1 && *cursor < geometry_base_ - 1))) {
      c.GeometryDropped = true;
    }
  }
  if (from < start) {
    c.Dropped = true;
    from = start;
  }
  int64_t begin = std::min(from, next_);
  int64_t end = std::min(next_, begin + std::max(max, 0));

  const auto size = geometry_.size();
  size_t h = Anchor(begin);
  if (cursor && *cursor > 0) {
    int64_t after = *cursor - geometry_base_ + 1;
    if (after > static_cast<int64_t>(h)) h = std::min(static_cast<size_t>(after), size);
  }
  size_t lo = static_cast<size_t>(
      std::upper_bound(geometry_.begin(), geometry_.end(), end,
                       [](int64_t off, const service::Geometry& g) { return off < g.Offset; }) -
      geometry_.begin());
  h = std::min(h, lo);
  size_t p = std::min(h + static_cast<size_t>(geometry_page_), lo);
  bool take = false;
  if (cursor) {
    if (p < lo) {
      c.GeometryMore = true;
      end = geometry_[p].Offset;
    }
    c.GeometryNext = p > h ? geometry_base_ + static_cast<int64_t>(p) - 1 : *cursor;
    if (geometry_uncertain_ && end >= *geometry_uncertain_) c.GeometryDropped = true;
    take = true;
  } else {
    take = p == lo && begin >= first.Offset && (!geometry_uncertain_ || end < *geometry_uncertain_);
  }
  if (take)
    c.Geometry.assign(geometry_.begin() + static_cast<std::ptrdiff_t>(h),
                      geometry_.begin() + static_cast<std::ptrdiff_t>(p));

  if (end > begin) {
    c.Data.reserve(static_cast<size_t>(end - begin));
    size_t pos = static_cast<size_t>(begin % max_);
    size_t n = static_cast<size_t>(end - begin);
    size_t part = std::min(n, ring_.size() - pos);
    c.Data.append(ring_.data() + pos, part);
    c.Data.append(ring_.data(), n - part);
  }
  c.Offset = begin;
  c.Next = end;
  c.Ended = ended_ && end == next_ && !c.GeometryMore;
  return c;
}

}  // namespace quav::terminal::pty
