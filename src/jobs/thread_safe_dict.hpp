#pragma once
// State shared between request threads and background workers: lock-guarded
// maps whose records are shared by reference, and a blocking queue.
//
// A record handed out by get() is the stored record itself, so identity checks
// ("is this still the account's current record?") work. Changing it, or reading
// it field by field, must still happen under the map's lock (modify,
// with_lock); readers that hand a record on take a copy (copy_of). An unlocked
// change while another thread copies the record would be a data race.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumidrel::jobs {

template <class V>
class ThreadSafeDict {
 public:
  using Ref = std::shared_ptr<V>;
  using Map = std::map<std::string, Ref, std::less<>>;

  ThreadSafeDict() = default;
  // The initial entries are copied.
  explicit ThreadSafeDict(const std::map<std::string, V>& initial) {
    for (const auto& [k, v] : initial) map_.emplace(k, std::make_shared<V>(v));
  }
  ThreadSafeDict(const ThreadSafeDict&) = delete;
  ThreadSafeDict& operator=(const ThreadSafeDict&) = delete;

  // The stored record; std::out_of_range for a missing key.
  Ref at(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) throw std::out_of_range("no entry for key: " + key);
    return it->second;
  }
  // The stored record, or the default.
  Ref get(const std::string& key, Ref default_value = nullptr) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? default_value : it->second;
  }
  void set(const std::string& key, Ref value) {
    std::lock_guard lk(mu_);
    map_[key] = std::move(value);
  }
  template <class U = V, std::enable_if_t<std::is_copy_constructible_v<U>, int> = 0>
  void set(const std::string& key, const V& value) {
    set(key, std::make_shared<V>(value));
  }
  // std::out_of_range for a missing key.
  void erase(const std::string& key) {
    std::lock_guard lk(mu_);
    if (map_.erase(key) == 0) throw std::out_of_range("no entry for key: " + key);
  }
  bool contains(const std::string& key) const {
    std::lock_guard lk(mu_);
    return map_.count(key) != 0;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }
  // A snapshot of the keys for iteration: entries may be gone by the time they are read.
  std::vector<std::string> keys() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& kv : map_) out.push_back(kv.first);
    return out;
  }
  Ref setdefault(const std::string& key, Ref default_value) {
    std::lock_guard lk(mu_);
    return map_.try_emplace(key, std::move(default_value)).first->second;
  }
  Ref pop(const std::string& key, Ref default_value = nullptr) {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return default_value;
    Ref out = std::move(it->second);
    map_.erase(it);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    map_.clear();
  }
  // A plain map snapshot; the records are still shared.
  Map copy() const {
    std::lock_guard lk(mu_);
    return map_;
  }
  // Copies of every record, all taken under one hold of the lock: what a
  // reader hands on when it needs the whole map.
  template <class U = V, std::enable_if_t<std::is_copy_constructible_v<U>, int> = 0>
  std::map<std::string, V, std::less<>> snapshot() const {
    std::lock_guard lk(mu_);
    std::map<std::string, V, std::less<>> out;
    for (const auto& [k, v] : map_)
      if (v) out.emplace(k, *v);
    return out;
  }

  // Calls fn(key, record) for every record, all under one hold of the lock:
  // for readers that pick a few records out of many and copy only those.
  // fn must not keep references to the records past its call.
  template <class F>
  void for_each(F&& fn) const {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : map_)
      if (v) fn(k, static_cast<const V&>(*v));
  }

  // A copy of the record taken under the lock, or nothing.
  template <class U = V, std::enable_if_t<std::is_copy_constructible_v<U>, int> = 0>
  std::optional<V> copy_of(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !it->second) return std::nullopt;
    return *it->second;
  }
  // Runs fn(record) under the lock when the key holds a record; false otherwise.
  template <class F>
  bool modify(const std::string& key, F&& fn) {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !it->second) return false;
    std::forward<F>(fn)(*it->second);
    return true;
  }
  // Holds the map's (re-entrant) lock while fn runs, for a sequence of
  // operations that must happen together.
  template <class F>
  decltype(auto) with_lock(F&& fn) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)();
  }

 private:
  mutable std::recursive_mutex mu_;
  Map map_;
};

// An unbounded first-in first-out queue with a blocking take.
template <class T>
class BlockingQueue {
 public:
  void put(T item) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  // Waits up to timeout for an item; nothing when none came, or when
  // wake_takers() was called meanwhile.
  template <class Rep, class Period>
  std::optional<T> take(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    const auto seen = wakeups_;
    cv_.wait_for(lk, timeout, [&] { return !items_.empty() || wakeups_ != seen; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Ends every waiting take() at once: a worker that is being stopped need not
  // sit out its wait.
  void wake_takers() {
    {
      std::lock_guard lk(mu_);
      ++wakeups_;
    }
    cv_.notify_all();
  }
  T take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::uint64_t wakeups_ = 0;
};

}  // namespace lumidrel::jobs
