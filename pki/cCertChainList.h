// CA chain store: the chains loaded from the .p7b bundles, keyed by the SKI
// the properties file gives for each of them, plus the daily CRL re-read
// schedule.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkiOssl.h"

class cCertChainEntry;
class cProperty;
class cTimerEntry;
class cX509;

// Daily CRL re-read times by "HH:MM".
using cTimerMap = std::map<std::string, std::unique_ptr<cTimerEntry>>;

class cCertChainList {
 public:
  // `timers` is the schedule resetCrlTimer() maintains; the process-wide
  // store uses globalTimerList.
  explicit cCertChainList(cTimerMap* timers = nullptr);
  virtual ~cCertChainList();
  cCertChainList(const cCertChainList&) = delete;
  cCertChainList& operator=(const cCertChainList&) = delete;

  bool loadCertChainFiles(cProperty* property);
  bool getdir(const std::string& dir, std::vector<std::string>& files);
  // CA certificates above `cert`, root first, in a stack that holds
  // references of its own (it outlives any change of the store); null
  // when no chain is kept under the certificate's AKI, and null with
  // *outOfMemory set when the stack could not be made whole.
  pki::X509StackPtr prepareCertChain(X509* cert, bool* outOfMemory = nullptr);
  int verifyCert(cX509* cert, bool checkCrl);
  // Called with `mux` held (the CRL thread).
  void updateCrlByTimer();

  // Schedule of the CRL re-reads.
  void resetCrlTimer(const std::string& value);
  static std::string trim(const std::string& text);
  static int getHH(const std::string& item);
  static int getMM(const std::string& item);
  static std::string parseTimerString(const std::string& item, int& hour, int& minute);

  bool empty();
  size_t size();
  cCertChainEntry* getChain(const std::string& ski);
  const std::string& getP7bPath() const { return p7bPath; }

 private:
  // What became of one configured bundle during a load.
  enum class BundleLoad { NotOpened, Refused, Loaded };
  // The bundle of configuration index `index` ("P7B%d.name", "P7B%d.SKI"),
  // looked up in the folder's listing, loaded into `chains` when it is sound.
  BundleLoad loadChainFile(int index, cProperty* property, const std::vector<std::string>& listing);
  // Keeps a chain under `ski` when it verified and holds that SKI; false,
  // after the ERROR lines, when it is refused.
  bool keepChain(std::unique_ptr<cCertChainEntry> entry, const std::string& ski);

  cTimerMap* timers;
  std::string p7bPath;
  std::map<std::string, std::unique_ptr<cCertChainEntry>> chains;
};

// Guards the chains, the CRL data inside them and the CRL schedule.
extern std::mutex mux;
extern cTimerMap globalTimerList;
extern cCertChainList globalCertChain;
