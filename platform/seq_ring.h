// A fixed-size diagnostic ring indexed by a 64-bit sequence: the total of
// records ever written is the sequence, a record lives at seq % N, and a
// reader gets it back while it has not been overwritten. The storage is
// allocated when the first record is written.
#pragma once
#include <cstdint>
#include <memory>

namespace platform {

template <typename T, uint32_t N>
class SeqRing {
 public:
  // The slot of the next record (zeroed); advances the total.
  T* push() {
    if (!slots_) slots_ = std::make_unique<T[]>(N);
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
  void clear() { total_ = 0; }

 private:
  std::unique_ptr<T[]> slots_;
  uint64_t total_ = 0;
};

}  // namespace platform
