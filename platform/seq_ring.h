// A fixed-size diagnostic ring indexed by a 64-bit sequence: the total of
// records ever written is the sequence, a record lives at seq % N, and a
// reader gets it back while it has not been overwritten. The storage is
// allocated when the first record is written, without touching it, so a large
// ring costs memory only for the records it has held.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>

namespace platform {

template <typename T, uint32_t N>
class SeqRing {
 public:
  // The slot of the next record (zeroed); advances the total.
  T* push() {
    if (!slots_) slots_ = std::make_unique_for_overwrite<T[]>(N);
    T* e = &slots_[total_ % N];
    *e = T{};
    ++total_;
    return e;
  }
  uint64_t total() const { return total_; }
  // Copies record seq into out while it is still held; false otherwise.
  bool get(uint64_t seq, T* out) const {
    if (seq >= total_ || total_ - seq > N || !out) return false;
    *out = slots_[seq % N];
    return true;
  }
  // Record seq while it is still held, for updating it in place; null
  // otherwise.
  T* find(uint64_t seq) {
    if (seq >= total_ || total_ - seq > N) return nullptr;
    return &slots_[seq % N];
  }
  void clear() { total_ = 0; }
  // clear(), and the storage given back.
  void release() {
    slots_.reset();
    total_ = 0;
  }
  // clear(), and the storage zeroed for readers that hold its address.
  void wipe() {
    if (slots_) std::fill_n(slots_.get(), N, T{});
    total_ = 0;
  }
  // The storage (null before the first record): record seq sits at seq % N;
  // slots at or after total() % N are valid only once the ring has wrapped.
  const T* data() const { return slots_.get(); }

 private:
  std::unique_ptr<T[]> slots_;
  uint64_t total_ = 0;
};

}  // namespace platform
