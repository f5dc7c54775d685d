// A table with one entry per code point, made a page of 256 entries at a
// time on first need and kept for the life of the process, so that a text
// in one script costs a few pages and every pointer handed out stays valid.
//
// Safe for concurrent use: a page is published with one compare-and-swap;
// a thread that loses the race frees its own copy and takes the winner's,
// which holds the same entries.
#pragma once

#include <array>
#include <atomic>
#include <memory>

namespace veltar::unicode {

template <class T>
class LazyPages {
 public:
  static constexpr char32_t kPageSize = 256;

  // The entry of `c` (at most U+10FFFF). On a page's first need,
  // fill(base, entries) writes the kPageSize entries of the code points
  // from `base` on into zeroed `entries`.
  template <class Fill>
  const T* entry(char32_t c, Fill fill) {
    std::atomic<T*>& slot = pages_[c / kPageSize];
    T* page = slot.load(std::memory_order_acquire);
    if (page == nullptr) {
      auto fresh = std::make_unique<T[]>(kPageSize);
      fill(c - c % kPageSize, fresh.get());
      if (slot.compare_exchange_strong(page, fresh.get(), std::memory_order_acq_rel)) {
        page = fresh.release();
      }
    }
    return page + c % kPageSize;
  }

 private:
  std::array<std::atomic<T*>, (0x10FFFF + 1) / kPageSize> pages_{};
};

}  // namespace veltar::unicode
