#include "FuzzSupport.h"

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace tarvio::fuzz {

namespace {

// Live bytes of the whole process, as the allocator hands them out.
std::atomic<size_t> gLive{0};
// The budget's start and size; 0 = no budget.
std::atomic<size_t> gBase{0}, gLimit{0};

std::string gWork;

void* Allocate(size_t n) {
  const size_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit && gLive.load(std::memory_order_relaxed) + n > gBase.load(std::memory_order_relaxed) + limit)
    throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  gLive.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  return p;
}

void Release(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

TMemoryBudget::TMemoryBudget(size_t bytes) {
  gBase = gLive.load();
  gLimit = bytes;
}

TMemoryBudget::~TMemoryBudget() { gLimit = 0; }

std::string PrepareFolders() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvio-fuzz-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  gWork = tmpl;
  for (const char* sub : {"data", "logs", "config", "measure"})
    std::filesystem::create_directories(gWork + "/" + sub);
  ::setenv("TARVIO_DATA_DIR", (gWork + "/data").c_str(), 1);
  ::setenv("TARVIO_LOG_DIR", (gWork + "/logs").c_str(), 1);
  ::setenv("TARVIO_CONFIG_DIR", (gWork + "/config").c_str(), 1);
  ::setenv("TARVIO_MEASUREMENT_DIR", (gWork + "/measure").c_str(), 1);
  ::setenv("TARVIO_APP_DIR", TARVIO_BUILD_DATA_DIR, 1);
  // The folder goes with the process.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gWork, ec);
  });
  return gWork;
}

const std::string& WorkFolder() { return gWork; }

}  // namespace tarvio::fuzz

// The allocation functions of the whole target go through the budget.
// Every form is replaced so that new and delete always meet the same pair.
void* operator new(size_t n) { return tarvio::fuzz::Allocate(n); }
void* operator new[](size_t n) { return tarvio::fuzz::Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return tarvio::fuzz::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { tarvio::fuzz::Release(p); }
void operator delete[](void* p) noexcept { tarvio::fuzz::Release(p); }
void operator delete(void* p, size_t) noexcept { tarvio::fuzz::Release(p); }
void operator delete[](void* p, size_t) noexcept { tarvio::fuzz::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tarvio::fuzz::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tarvio::fuzz::Release(p); }

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvio::fuzz {

namespace {

// The watcher: one thread for the process, one armed stop at a time.
struct TWatcher {
  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::function<void()> stop;
  std::chrono::steady_clock::time_point deadline;
  bool armed = false;

  TWatcher() {
    std::thread([this] {
      std::unique_lock l(lock);
      for (;;) {
        if (!armed) {
          changed.wait(l);
          continue;
        }
        if (changed.wait_until(l, deadline) == std::cv_status::timeout && armed &&
            std::chrono::steady_clock::now() >= deadline) {
          // Called under the lock: the disarm in the destructor waits for it,
          // so the program being stopped is still alive.
          stop();
          armed = false;
        }
      }
    }).detach();
  }
};

TWatcher& Watcher() {
  static TWatcher* w = new TWatcher;  // never destroyed: its thread runs to the exit
  return *w;
}

}  // namespace

void TStopAfter::Arm(int ms, std::function<void()> stop) {
  auto& w = Watcher();
  std::lock_guard l(w.lock);
  w.stop = std::move(stop);
  w.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  w.armed = true;
  w.changed.notify_all();
}

TStopAfter::~TStopAfter() {
  auto& w = Watcher();
  std::lock_guard l(w.lock);
  w.armed = false;
  w.stop = nullptr;
  w.changed.notify_all();
}

}  // namespace tarvio::fuzz
