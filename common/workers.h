// A few threads for work shared out by the caller, joined when they go. Where
// the system starts fewer threads than asked for, the work is only slower:
// size() tells how many run, and a caller that got none does the work itself.
#ifndef DREVIX_COMMON_WORKERS_H_
#define DREVIX_COMMON_WORKERS_H_

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace drevix {

class Workers {
 public:
  // Starts up to `count` threads running `work(i)`, i their number. `work`
  // must let no exception out: one leaving a thread ends the process.
  Workers(size_t count, const std::function<void(size_t)>& work) {
    try {
      for (size_t i = 0; i < count; ++i) threads_.emplace_back(work, i);
    } catch (const std::system_error&) {
    }
  }
  ~Workers() { join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  size_t size() const { return threads_.size(); }
  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace drevix

#endif  // DREVIX_COMMON_WORKERS_H_
