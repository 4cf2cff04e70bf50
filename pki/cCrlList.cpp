/*
 * Passes certificate checks and timed re-reads on to the CRL files of one chain. addCrlFile()
 * fills the map, and the other calls walk it in title order. Nothing here locks; the chain store's
 * mux guards this data.
 */
#include "cCrlList.h"

#include "cCrlFileEntry.h"
#include "cErr.h"
#include "cLog.h"

cCrlList::cCrlList(const std::string& chainSki_, const std::string& crlPath_)
    : chainSki(chainSki_), crlPath(crlPath_) {}

cCrlList::~cCrlList() = default;

cCrlFileEntry* cCrlList::getFile(const std::string& title) {
  auto it = crlFiles.find(title);
  return it == crlFiles.end() ? nullptr : it->second.get();
}

bool cCrlList::addCrlFile(const std::string& title, const std::string& fileName) {
  _logger.debug("begin cCrlList::addCrlFile()");
  _logger.param("title", title);
  _logger.param("fileName", fileName);
  bool result = false;
  if (crlPath.empty()) {
    _logger.error("未指定 CRL 目錄!");
  } else if (fileName.empty()) {
    _logger.error("未指定 CRL 檔案的檔名!");
  } else if (crlFiles.count(title)) {
    _logger.error("CRL 重覆設定", title);
  } else {
    auto entry = std::make_unique<cCrlFileEntry>(title, crlPath, fileName);
    // The entry is kept whatever this returns, so a later updateCrlByTimer() can still bring its
    // CRL in. If it throws, the title is not registered.
    entry->loadCrl();
    crlFiles.emplace(title, std::move(entry));
    result = true;
  }
  _logger.debug("end cCrlList::addCrlFile()", result);
  return result;
}

int cCrlList::verifyCrl(cX509* cert) {
  int result = 0;
  if (!cert) {
    result = ERR_PARAM;
  } else {
    for (auto& [title, entry] : crlFiles) {
      result = entry->verifyCrl(cert);
      // The first non-zero code ends the walk, so with several refusals the lowest title decides.
      if (result != 0) break;
    }
  }
  _logger.debug("end cCrlList::verifyCrl()", result);
  return result;
}

void cCrlList::updateCrlByTimer() {
  for (auto& [title, entry] : crlFiles) {
    _logger.debug("執行 cCrlList::updateCrlByTimer()", title);
    entry->updateCrlByTimer();
  }
}
