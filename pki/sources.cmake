# The signing library's sources, one file per class; the main build and the fuzzing build
# both compile this list.
set(PKI_SOURCES
  QELMSign.cpp QELMVerify.cpp cAesCipher.cpp cBytes.cpp cCertChainEntry.cpp cCertChainList.cpp
  cChars.cpp cClock.cpp cCrlFileEntry.cpp cCrlList.cpp cErr.cpp cFile.cpp cLog.cpp cPkcs12.cpp
  cProperty.cpp cTextConv.cpp cTimerEntry.cpp cUpdateCrlThread.cpp cX509.cpp pkiGlobal_C.cpp
  pkiOssl.cpp pkiThreadState.cpp)
list(TRANSFORM PKI_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
