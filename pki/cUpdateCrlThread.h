// The background thread that re-reads the CRL files at the scheduled times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/types.h>

#include "cCertChainList.h"

// Lets a sleeping thread be woken for good.
class cStopSignal {
 public:
  // Sleeps up to `seconds`; true once stop() was called.
  bool waitFor(int seconds);
  void stop();
  bool stopped();

 private:
  std::mutex lock;
  std::condition_variable cv;
  bool stopRequested = false;
};

class cUpdateCrlThread {
 public:
  // Starts the thread; it checks the schedule every `interval` seconds
  // (at least 20).
  explicit cUpdateCrlThread(int interval);
  // Stops the thread and waits for it.
  virtual ~cUpdateCrlThread();
  cUpdateCrlThread(const cUpdateCrlThread&) = delete;
  cUpdateCrlThread& operator=(const cUpdateCrlThread&) = delete;

  // Waits while the thread runs an update.
  void waitForUnlock();
  // Ends the thread and waits for it to finish its current pass; returns
  // at once when the thread was started by another process (after fork).
  void stop();
  bool isStarted() const { return started; }
  bool isBusy() const { return busy.load(); }

 private:
  bool started = false;
  std::atomic<bool> busy{false};
  std::thread handle;
  cStopSignal stopSignal;
  pid_t ownerPid = 0;
};

// Created by the first verifier initialisation; stopped, not freed, when the
// process ends.
extern std::atomic<cUpdateCrlThread*> globalUpdateCrlThread;

// Creates globalUpdateCrlThread unless it exists; returns it.
cUpdateCrlThread* startUpdateCrlThread(int interval);

// Thread body: one pass over the schedule every `interval` seconds until
// `stop` is signalled.
void updateCrl(int interval, std::atomic<bool>* busy, cStopSignal* stop);

// One pass: when `mux` is free, runs every due timer of `timers` (re-reading
// the CRL files of `chains`) and moves it on by a day; a timer whose re-read
// ran out of memory stays due.
void updateCrlPass(cTimerMap& timers, cCertChainList& chains, std::atomic<bool>* busy);
