// The properties reader: a file's text (cut at its first NUL, as
// cProperty::loadFromFile hands it over), the lookups the library makes, and
// the CRL schedule value, which the reader's caller parses further.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cCertChainList.h"
#include "cProperty.h"
#include "cTimerEntry.h"
#include "fuzzcommon.h"

namespace {

bool trimmable(unsigned char c) { return c <= 0x20 || c == 0x7F; }

bool isTrimmed(const std::string& s) {
  return s.empty() || (!trimmable(static_cast<unsigned char>(s.front())) &&
                       !trimmable(static_cast<unsigned char>(s.back())));
}

const char* const kKeys[] = {
    "LOG.level",
    "LOG.path",
    "LOG.file",
    "PKCS7.digest",
    "PKCS7.addCert",
    "PKCS7.addTimestamp",
    "PKCS7.addPlainText",
    "PFX.signerFilter",
    "PFX.path",
    "PFX.file",
    "PFX.pswd",
    "PFX.pswdB64",
    "PSWD.license",
    "PSWD.authKey",
    "P7B.path",
    "P7B0.name",
    "P7B0.SKI",
    "P7B0.crlFile0",
    "CRL.path",
    "CRL.updateTimer",
    "VerifyCertChain",
    "VerifyCRL",
    "",
    nullptr,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::text(data, size);
  cProperty props;
  const bool parsed = props.parse(text.c_str());
  if (parsed != !props.getEntries().empty()) __builtin_trap();

  for (const auto& [key, value] : props.getEntries()) {
    // Entries come from single lines, trimmed at both ends.
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
      __builtin_trap();
    if (!isTrimmed(key) || !isTrimmed(value)) __builtin_trap();
    if (key.size() + 1 + value.size() > static_cast<size_t>(cProperty::kMaxLineBytes))
      __builtin_trap();
    // Each is found under its key (an empty key names no entry).
    if (!key.empty() &&
        (!props.hasProperty(key.c_str()) || props.getProperty(key.c_str()) != value))
      __builtin_trap();
    props.getPropertyInt(key.c_str());
    props.getPropertyBool(key.c_str());
  }
  for (const char* key : kKeys) {
    props.getProperty(key);
    props.getPropertyInt(key);
    props.getPropertyBool(key);
    props.hasProperty(key);
  }

  // The CRL schedule: the configured value, then each other value in turn
  // against the schedule it left (changed and unchanged paths).
  cTimerMap timers;
  cCertChainList chains(&timers);
  chains.resetCrlTimer(props.getProperty("CRL.updateTimer"));
  int more = 4;
  for (const auto& entry : props.getEntries()) {
    if (more-- == 0) break;
    chains.resetCrlTimer(entry.second);
    for (const auto& [time, timer] : timers) {
      const struct tm& next = timer->getNextRun();
      if (time.size() != 5 || next.tm_hour < 0 || next.tm_hour > 23 || next.tm_min < 0 ||
          next.tm_min > 59)
        __builtin_trap();
    }
    if (timers.size() > 3) __builtin_trap();
  }
  return 0;
}
