/*
 * Loads the configured .p7b bundles into a map of chains keyed by SKI, and serves certificate
 * checks, chain building and the CRL schedule from it. loadCertChainFiles() has to run first:
 * until then chains is empty and no certificate finds its chain. verifyCert() and
 * prepareCertChain() both pick the chain whose configured SKI equals the certificate's AKI. The
 * global mux guards chains and the timer map in the methods that lock it. It is not recursive, so
 * those methods must not call one another.
 */
#include "cCertChainList.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cCertChainEntry.h"
#include "cChars.h"
#include "cClock.h"
#include "cErr.h"
#include "cFile.h"
#include "cLog.h"
#include "cProperty.h"
#include "cTimerEntry.h"
#include "cX509.h"
#include "pkiInitOrder.h"

// Its constructor is constexpr, so the mutex is ready before any dynamic initialisation, that of
// the two globals below included.
std::mutex mux;
cTimerMap globalTimerList PKI_INIT_ORDER(PKI_INIT_TIMERLIST);
// Construction only stores the address of globalTimerList; the map itself is first touched in
// resetCrlTimer().
cCertChainList globalCertChain PKI_INIT_ORDER(PKI_INIT_CERTCHAIN)(&globalTimerList);

namespace {

// Slots P7B0 to P7B9 of the properties file.
constexpr int kMaxChains = 10;
// Further items of the schedule value are ignored: of "01:00,02:00,03:00,04:00" the last is not
// read.
constexpr int kMaxTimers = 3;
// The schedule value is kept to this many characters.
constexpr size_t kMaxTimerValue = 499;

bool endsWithP7b(const char* name) {
  const size_t n = std::strlen(name);
  // Without this check a shorter name would make name + n - 4 point before its start.
  if (n < 4) return false;
  return cChars::insensitiveStringCompare(name + n - 4, ".p7b");
}

// The first listed file whose name equals `name` ignoring ASCII case; null
// when none does.
const std::string* listedFile(const std::vector<std::string>& listing, const std::string& name) {
  // The result points into `listing`, so it holds only while that vector is left unchanged.
  for (const std::string& file : listing) {
    if (cChars::insensitiveStringCompare(file.c_str(), name.c_str())) return &file;
  }
  return nullptr;
}

// The bundle of the file at `path`: a DER PKCS#7 SignedData that carries at
// least one certificate, else null. `opened` tells whether the file opened;
// a file that opened but whose reader cannot be had is no chain either.
pki::UniquePtr<PKCS7> readBundle(const std::string& path, bool& opened) {
  const int fd = cFile::openForReading(path.c_str());
  opened = fd >= 0;
  if (!opened) return nullptr;
  // With BIO_CLOSE the BIO owns fd and closes it when freed. Only if no BIO could be made does fd
  // have to be closed by hand.
  pki::UniquePtr<BIO> in(BIO_new_fd(fd, BIO_CLOSE));
  if (!in) {
    close(fd);
    return nullptr;
  }
  pki::UniquePtr<PKCS7> bundle(d2i_PKCS7_bio(in.get(), nullptr));
  // The type test must come before d.sign is read: d is a union, and for other PKCS#7 types it
  // holds something else.
  if (!bundle || !PKCS7_type_is_signed(bundle.get()) || !bundle->d.sign || !bundle->d.sign->cert ||
      sk_X509_num(bundle->d.sign->cert) == 0)
    return nullptr;
  return bundle;
}

}  // namespace

cCertChainList::cCertChainList(cTimerMap* timers_) : timers(timers_) {}

cCertChainList::~cCertChainList() = default;

bool cCertChainList::empty() {
  std::lock_guard<std::mutex> lock(mux);
  return chains.empty();
}

size_t cCertChainList::size() {
  std::lock_guard<std::mutex> lock(mux);
  return chains.size();
}

// The lock covers only the lookup. The entry stays owned by chains and is used by the caller after
// mux is released.
cCertChainEntry* cCertChainList::getChain(const std::string& ski) {
  std::lock_guard<std::mutex> lock(mux);
  auto it = chains.find(ski);
  return it == chains.end() ? nullptr : it->second.get();
}

bool cCertChainList::getdir(const std::string& dir, std::vector<std::string>& files) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  while (const dirent* e = readdir(d.get())) {
    // The name is copied at once, because the next readdir() may overwrite the entry. Names are
    // appended to whatever `files` already holds.
    if (endsWithP7b(e->d_name)) files.emplace_back(e->d_name);
  }
  return true;
}

bool cCertChainList::loadCertChainFiles(cProperty* property) {
  std::lock_guard<std::mutex> lock(mux);
  _logger.info("begin cCertChainList::loadCertChainFiles()");
  auto fail = [](const char* text) {
    _logger.error(text);
    _logger.info("end cCertChainList::loadCertChainFiles()", false);
    return false;
  };
  if (!property) return fail("參數錯誤 : property = NULL");
  // Kept in the member because loadChainFile() builds each file's path from it.
  p7bPath = property->getProperty("P7B.path");
  if (p7bPath.empty()) return fail("未指定 P7B 目錄!");
  std::vector<std::string> listing;
  if (!getdir(p7bPath, listing)) return fail("無法讀取 P7B 目錄!");

  int opened = 0, loaded = 0;
  for (int i = 0; i < kMaxChains; ++i) {
    switch (loadChainFile(i, property, listing)) {
      case BundleLoad::NotOpened:
        break;
      case BundleLoad::Refused:
        ++opened;
        break;
      case BundleLoad::Loaded:
        ++opened;
        ++loaded;
        break;
    }
  }
  // Slots that are unset or whose file does not open count on neither side. With three files
  // opened and one refused this is 2 == 3, so false, yet the two good chains stay in use.
  const bool result = loaded == opened;
  // Parse failures of skipped bundles stay out of the thread's error queue.
  ERR_clear_error();
  _logger.info("end cCertChainList::loadCertChainFiles()", result);
  return result;
}

// Runs with mux already held by loadCertChainFiles() and must not lock it again.
cCertChainList::BundleLoad cCertChainList::loadChainFile(int index, cProperty* property,
                                                         const std::vector<std::string>& listing) {
  char skiKey[32], nameKey[32], chainName[16];
  std::snprintf(skiKey, sizeof skiKey, "P7B%d.SKI", index);
  std::snprintf(nameKey, sizeof nameKey, "P7B%d.name", index);
  std::snprintf(chainName, sizeof chainName, "P7B%d", index);
  const std::string ski = property->getProperty(skiKey);
  const std::string name = property->getProperty(nameKey);
  // The configured name matches in any case, but the path below uses the spelling found on disk,
  // as a case-sensitive file system needs. The listing holds bare .p7b names, so a configured path
  // or another extension finds nothing.
  const std::string* file = name.empty() ? nullptr : listedFile(listing, name);
  if (!file) return BundleLoad::NotOpened;

  char loading[64];
  std::snprintf(loading, sizeof loading, "執行載入 %s 檔", nameKey);
  _logger.info(loading, name);
  bool opened = false;
  pki::UniquePtr<PKCS7> bundle = readBundle(p7bPath + "/" + *file, opened);
  if (!opened) return BundleLoad::NotOpened;
  if (!bundle) return BundleLoad::Refused;
  // The constructor verifies the bundle and loads its CRL files, so the entry is already valid or
  // not when keepChain() sees it. It works on its own copy, which is why the bundle can be freed
  // right after.
  auto entry = std::make_unique<cCertChainEntry>(chainName, ski, bundle.get(), property);
  bundle.reset();
  if (!keepChain(std::move(entry), ski)) return BundleLoad::Refused;
  char done[64];
  std::snprintf(done, sizeof done, "載入 %s 檔成功", nameKey);
  _logger.info(done);
  return BundleLoad::Loaded;
}

bool cCertChainList::keepChain(std::unique_ptr<cCertChainEntry> entry, const std::string& ski) {
  if (!entry->getIsValid()) {
    _logger.error("內部驗證失敗, 這個憑證鏈捨棄不使用, 無法用來驗憑證鏈");
    return false;
  }
  // The SKI must belong to a verified root or CA certificate of the bundle. An empty one is
  // refused too, since findSKI() is false for it. prepareCertChain() relies on this to find its
  // first certificate.
  if (!entry->findSKI(ski)) {
    _logger.error("憑證鏈 SKI 與設定檔不符", ski);
    _logger.error("內部驗證失敗, 這個憑證鏈捨棄不使用, 無法用來驗憑證鏈");
    return false;
  }
  // The first chain under an SKI stays; a later one still counts as loaded.
  chains.emplace(ski, std::move(entry));
  return true;
}

// Returns the issuers of `cert`, without `cert` itself, topmost first. Null with outOfMemory false
// means that `cert` is null or that no chain is kept under its AKI.
pki::X509StackPtr cCertChainList::prepareCertChain(X509* cert, bool* outOfMemory) {
  std::lock_guard<std::mutex> lock(mux);
  if (outOfMemory) *outOfMemory = false;
  pki::X509StackPtr result;
  // A stack or a place in it that cannot be had is not a shorter chain: the
  // caller learns of it and gets nothing.
  auto noMemory = [&] {
    result.reset();
    if (outOfMemory) *outOfMemory = true;
  };
  if (cert) {
    const std::string aki = cX509(cert).getAKI();
    // The map key is the configured SKI, so a certificate issued by another CA of the same bundle
    // finds no chain here.
    auto it = chains.find(aki);
    if (it != chains.end()) {
      const cCertChainEntry& chain = *it->second;
      result.reset(sk_X509_new_null());
      if (!result) noMemory();
      std::string key = aki;
      // Each step moves one certificate up; a chain has no more steps
      // than CA certificates, so a cycle of key identifiers ends here.
      for (size_t steps = 0; result && steps < chain.caCount(); ++steps) {
        cX509* ca = chain.getCertFromSki(key);
        if (!ca) break;
        _logger.debug("找到簽章 CA 的 subject", ca->getSubject());
        key = ca->getAKI();
        // The stack needs a reference of its own, as the certificate still belongs to the chain.
        // `ref` holds it until the insertion has succeeded, so a failure frees it.
        pki::UniquePtr<X509> ref = pki::upRef(ca->get());
        // Inserting at the front turns the upward walk around: for an issuer CA2 signed by CA1
        // signed by the root, the stack ends as root, CA1, CA2.
        if (!ref || sk_X509_unshift(result.get(), ref.get()) <= 0) {
          noMemory();
          break;
        }
        (void)ref.release();
        // A root's AKI may be its own SKI; without this stop the same root would be added again
        // until the steps ran out.
        if (ca->isRootCert()) {
          _logger.debug("這是 CA 的根憑證");
          break;
        }
      }
    }
  }
  _logger.debug("end cCertChainList::prepareCertChain() 數量",
                result ? sk_X509_num(result.get()) : 0);
  return result;
}

int cCertChainList::verifyCert(cX509* cert, bool checkCrl) {
  std::lock_guard<std::mutex> lock(mux);
  _logger.info("begin cCertChainList::verifyCert()");
  int result = 0;
  if (!cert) {
    _logger.error("參數 x509 內容為 NULL");
    result = ERR_CERT_FORMAT;
  } else {
    const std::string now = cClock::nowTimeText();
    const std::string notBefore = cert->getNotbefore();
    const std::string notAfter = cert->getNotafter();
    _logger.debug("憑證生效日", notBefore);
    _logger.debug("憑證到期日", notAfter);
    // The dates are judged before the chain is looked up, so an expired certificate of an unknown
    // chain reports ERR_CERT_EXPIRED.
    if (!pkiTimeTextAfter(now, notBefore)) {
      _logger.error("驗憑證效期 : 憑證未生效日");
      result = ERR_CERT_NOT_YET_VALID;
    } else if (pkiTimeTextAfter(now, notAfter)) {
      _logger.error("驗憑證效期 : 憑證已過期");
      result = ERR_CERT_EXPIRED;
    } else {
      _logger.debug("驗憑證效期 : 有效憑證");
      // mux stays held through the whole chain and CRL check, so loading cannot change the map
      // meanwhile. ERR_CERT_CHAIN_NOT_FOUND may come from this lookup or from verifyCertAndCrl().
      auto it = chains.find(cert->getAKI());
      result = it == chains.end() ? ERR_CERT_CHAIN_NOT_FOUND
                                  : it->second->verifyCertAndCrl(cert, checkCrl);
    }
  }
  _logger.debug("end cCertChainList::verifyCert()", result);
  return result;
}

// Walks chains without taking mux, so the caller has to make sure that the map does not change
// meanwhile.
void cCertChainList::updateCrlByTimer() {
  _logger.info("begin cCertChainList::updateCrlByTimer()");
  for (auto& [ski, chain] : chains) {
    _logger.debug("執行 cCertChainList::updateCrlByTimer()", chain->getChainName());
    chain->updateCrlByTimer();
  }
  _logger.debug("end cCertChainList::updateCrlByTimer()");
}

// Strips spaces only, not tabs or line ends: " 08:30 " becomes "08:30".
std::string cCertChainList::trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

namespace {

// The number at the start of `text` as strtod reads it, truncated toward
// zero; -1 unless it lies in [0, limit).
int leadingNumber(const char* text, int limit) {
  const double value = std::trunc(std::strtod(text, nullptr));
  // Written as a negation so that NaN, which strtod can return and which fails every comparison,
  // is refused as well. The range is checked before the cast because converting a double too large
  // for int is undefined.
  if (!(value >= 0 && value < limit)) return -1;
  return static_cast<int>(value);
}

}  // namespace

// strtod stops at the colon, so "08:30" gives 8.
int cCertChainList::getHH(const std::string& item) { return leadingNumber(item.c_str(), 24); }

int cCertChainList::getMM(const std::string& item) {
  const size_t colon = item.find(':');
  // An item without a colon has no minute and is refused: "8" alone does not mean 08:00.
  if (colon == std::string::npos) return -1;
  return leadingNumber(item.c_str() + colon + 1, 60);
}

std::string cCertChainList::parseTimerString(const std::string& item, int& hour, int& minute) {
  hour = getHH(item);
  minute = getMM(item);
  if (hour < 0 || minute < 0) return "";
  // The key is normalised, so "8:5" and "08:05" both become "08:05". Both numbers are in range by
  // now, which keeps the text at five characters plus the terminator.
  char key[8];
  std::snprintf(key, sizeof key, "%02d:%02d", hour, minute);
  return key;
}

void cCertChainList::resetCrlTimer(const std::string& rawValue) {
  _logger.debug("begin cCertChainList::resetCrlTimer()");
  // An empty value leaves the timers in place as they are; it does not clear the schedule.
  if (rawValue.empty() || !timers) {
    _logger.debug("end cCertChainList::resetCrlTimer()");
    return;
  }
  std::string value = rawValue;
  if (value.size() > kMaxTimerValue) {
    _logger.warn("排程設定值過長, 只取前 499 字元", static_cast<int>(value.size()));
    value.resize(kMaxTimerValue);
  }
  {
    std::lock_guard<std::mutex> lock(mux);
    std::vector<std::string> items;
    size_t pos = 0;
    // An empty item uses up one of the three rounds: ",01:00,02:00,03:00" yields only 01:00 and
    // 02:00.
    for (int n = 0; n < kMaxTimers; ++n) {
      const size_t comma = value.find(',', pos);
      const bool last = comma == std::string::npos;
      const std::string item = trim(value.substr(pos, last ? std::string::npos : comma - pos));
      if (item.empty())
        _logger.error("無效的排程時間設定值", item);
      else
        items.push_back(item);
      if (last) break;
      pos = comma + 1;
    }

    bool rebuild = true;
    if (!timers->empty()) {
      size_t known = 0;
      for (const std::string& item : items) known += timers->count(item);
      if (!items.empty() && known == timers->size()) {
        _logger.debug("排程設定值沒有異動");
        rebuild = false;
      } else {
        _logger.info("部份排程設定值有異動");
        // The old timers are destroyed before new ones are made, with mux held. If no item can be
        // parsed afterwards, the map stays empty.
        timers->clear();
      }
    }
    for (size_t i = 0; rebuild && i < items.size(); ++i) {
      int hour = -1, minute = -1;
      const std::string key = parseTimerString(items[i], hour, minute);
      if (key.empty()) {
        _logger.error("無效的時間設定值", items[i]);
        // One bad item does not stop the others from getting their timers.
        continue;
      }
      // An hour and minute given twice: the first timer stays.
      auto timer = std::make_unique<cTimerEntry>(hour, minute, 0);
      timers->emplace(key, std::move(timer));
    }
  }
  _logger.debug("end cCertChainList::resetCrlTimer()");
}
