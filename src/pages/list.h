#pragma once
// A list of view-model records that a page walks in order. It either holds
// its items or takes them one at a time from a source, such as a backend
// answer decoded while the page is written: a long list then costs no more
// memory than the text it comes from, whatever its length.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quendra::pages {

template <class T>
class List {
 public:
  // Hands each item in order to `visit` until `visit` answers false.
  using Source = std::function<void(const std::function<bool(const T&)>& visit)>;

  List() = default;
  List(std::vector<T> items)  // NOLINT(google-explicit-constructor): records are built from lists
      : size_(items.size()),
        total_(size_),
        items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
  List(std::initializer_list<T> items) : List(std::vector<T>(items)) {}

  // `size` items, produced by `source` each time the list is walked, out of
  // `total` that the list stands for (a walk may hand out only the first
  // ones of a very long list).
  static List FromSource(std::size_t size, std::size_t total, Source source) {
    List list;
    list.size_ = size;
    list.total_ = total < size ? size : total;
    list.source_ = std::move(source);
    return list;
  }

  // How many items a walk hands out.
  std::size_t size() const { return size_; }
  // How many items the list stands for, the ones a walk leaves out included.
  std::size_t total() const { return total_; }
  bool empty() const { return total_ == 0; }

  // Calls fn(item) for each item in order; an fn that answers bool stops
  // the walk by answering false.
  template <class F>
  void ForEach(F&& fn) const {
    auto visit = [&fn](const T& item) -> bool {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const T&>>) {
        fn(item);
        return true;
      } else {
        return static_cast<bool>(fn(item));
      }
    };
    if (items_) {
      for (const T& item : *items_) {
        if (!visit(item)) return;
      }
    } else if (source_) {
      source_(visit);
    }
  }

  std::vector<T> ToVector() const {
    std::vector<T> out;
    ForEach([&out](const T& item) { out.push_back(item); });
    return out;
  }

 private:
  std::size_t size_ = 0;
  std::size_t total_ = 0;
  std::shared_ptr<const std::vector<T>> items_;
  Source source_;
};

}  // namespace quendra::pages
