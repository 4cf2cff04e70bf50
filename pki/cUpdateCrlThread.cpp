#include "cUpdateCrlThread.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>

#include "cLog.h"
#include "cTimerEntry.h"
#include "pkiInitOrder.h"

std::atomic<cUpdateCrlThread*> globalUpdateCrlThread{nullptr};

namespace {

constexpr int kMinInterval = 20;
std::mutex creationLock;

// Stops the CRL thread before the chain store and the schedule it reads are
// destroyed at process end.
struct CrlThreadStopper {
  ~CrlThreadStopper() {
    if (cUpdateCrlThread* t = globalUpdateCrlThread.load()) t->stop();
  }
};
CrlThreadStopper crlThreadStopper PKI_INIT_ORDER(PKI_INIT_CRLTHREAD);

}  // namespace

bool cStopSignal::waitFor(int seconds) {
  std::unique_lock<std::mutex> guard(lock);
  return cv.wait_for(guard, std::chrono::seconds(seconds), [this] { return stopRequested; });
}

void cStopSignal::stop() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopRequested = true;
  }
  cv.notify_all();
}

bool cStopSignal::stopped() {
  std::lock_guard<std::mutex> guard(lock);
  return stopRequested;
}

cUpdateCrlThread::cUpdateCrlThread(int interval) : ownerPid(getpid()) {
  try {
    handle = std::thread(updateCrl, interval, &busy, &stopSignal);
    started = true;
  } catch (const std::system_error&) {
    _logger.error("排程作業 updateCrl() 無法啟動");
  }
}

cUpdateCrlThread::~cUpdateCrlThread() { stop(); }

void cUpdateCrlThread::stop() {
  stopSignal.stop();
  // A forked child holds a copy of the handle but not the thread.
  if (handle.joinable() && getpid() == ownerPid) handle.join();
}

void cUpdateCrlThread::waitForUnlock() {
  while (busy.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

cUpdateCrlThread* startUpdateCrlThread(int interval) {
  std::lock_guard<std::mutex> guard(creationLock);
  cUpdateCrlThread* t = globalUpdateCrlThread.load();
  if (!t) {
    t = new cUpdateCrlThread(interval);
    globalUpdateCrlThread.store(t);
  }
  return t;
}

void updateCrlPass(cTimerMap& timers, cCertChainList& chains, std::atomic<bool>* busy) {
  std::unique_lock<std::mutex> lock(mux, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (auto& [key, timer] : timers) {
    // Memory that runs out ends the timer's re-read and leaves it due: the
    // next pass tries again, and the thread goes on.
    try {
      if (!timer->checkIsTimeUp()) continue;
      busy->store(true);
      _logger.debug("時間排程到, 排程名稱", key);
      chains.updateCrlByTimer();
      _logger.debug("執行排程完成!");
      timer->setNextExecuteTime(24);
    } catch (const std::bad_alloc&) {
    }
    busy->store(false);
  }
}

void updateCrl(int interval, std::atomic<bool>* busy, cStopSignal* stop) {
  if (interval < kMinInterval) interval = kMinInterval;
  char text[256];
  std::snprintf(text, sizeof text,
                "排程作業 updateCrl() 開始啟動, 每隔 %d 秒會偵測一次, 期間不會產生 log, "
                "直到時間排程到, 才會產生 log",
                interval);
  _logger.info(text);
  do {
    busy->store(false);
    updateCrlPass(globalTimerList, globalCertChain, busy);
  } while (!stop->waitFor(interval));
}
