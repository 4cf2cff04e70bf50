// Construction order of the signing library's process-wide objects.
//
// Objects in different source files have no defined order of construction, so
// each process-wide object is declared with PKI_INIT_ORDER(<its constant>):
//     cLog _logger PKI_INIT_ORDER(PKI_INIT_LOGGER);
// Lower numbers are built first and destroyed last, so the logger outlives
// every other object and each of them may log while it is built and destroyed.
// OpenSSL registers its clean-up with atexit when it is first initialised, and
// exit handlers run in the reverse order of their registration: it is
// initialised before any of them, so that it is cleaned up after the CRL
// thread stopped and every OpenSSL object of the library was freed. Threads
// that end meanwhile (a host's) hold no OpenSSL state: see pkiThreadState.h.
//
// Objects initialised as constants (the chain store's mutex `mux`,
// globalUpdateCrlThread) exist before any of these and need no place here.
#pragma once

#define PKI_INIT_ORDER(n) __attribute__((init_priority(n)))

// opensslFirst, pkiOssl.cpp: initialises OpenSSL; its clean-up at exit
// runs after every object below.
#define PKI_INIT_OPENSSL 1000
// _logger (cLog), cLog.cpp.
#define PKI_INIT_LOGGER 1100
// globalProperty (cProperty), cProperty.cpp.
#define PKI_INIT_PROPERTY 1200
// globalTimerList (map of "%02d:%02d" to cTimerEntry), cCertChainList.cpp.
#define PKI_INIT_TIMERLIST 1300
// globalCertChain (cCertChainList), cCertChainList.cpp.
#define PKI_INIT_CERTCHAIN 1400
// crlThreadStopper, cUpdateCrlThread.cpp: stops the CRL thread
// (cUpdateCrlThread) before the chain store ends.
#define PKI_INIT_CRLTHREAD 1450
// globalVerify (QELMVerify), pkiGlobal_C.cpp.
#define PKI_INIT_VERIFY 1500
// globalSign (QELMSign), pkiGlobal_C.cpp.
#define PKI_INIT_SIGN 1600
