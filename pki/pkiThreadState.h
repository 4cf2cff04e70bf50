// The calling thread's OpenSSL state, let go at the end of every call into the
// library.
//
// OpenSSL keeps state per thread (the error queue, the thread's random
// generators), made at the thread's first use and freed by a thread-local
// destructor when the thread ends. Its clean-up at exit, registered with atexit
// by whoever first initialised OpenSSL in the process, frees the shared register
// of that state without a lock: it counts on no other thread ending meanwhile.
// A host may end its threads at just that moment: Python ends a daemon thread
// when it next asks for the interpreter lock once finalisation has begun, which
// may be while the main thread runs the exit handlers. The two threads then free
// the same memory, and the process dies of a double free or a fault at exit.
//
// A thread that holds no OpenSSL state ends without touching OpenSSL, so each
// call from the host (the flat functions, the calls of the certificate module)
// runs under a ThreadStateRelease; the next call makes the state again, at a
// cost too small to measure next to a signature.
#pragma once

namespace pki {

// Frees the calling thread's OpenSSL state now; nothing when it holds none.
void releaseThreadState() noexcept;

// Frees the calling thread's OpenSSL state when the scope ends, however it ends.
class ThreadStateRelease {
 public:
  ThreadStateRelease() = default;
  ThreadStateRelease(const ThreadStateRelease&) = delete;
  ThreadStateRelease& operator=(const ThreadStateRelease&) = delete;
  ~ThreadStateRelease() { releaseThreadState(); }
};

}  // namespace pki
