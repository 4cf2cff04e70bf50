// The CRL files of one chain, by title.
#pragma once

#include <map>
#include <memory>
#include <string>

class cCrlFileEntry;
class cX509;

class cCrlList {
 public:
  cCrlList(const std::string& chainSki, const std::string& crlPath);
  virtual ~cCrlList();
  cCrlList(const cCrlList&) = delete;
  cCrlList& operator=(const cCrlList&) = delete;

  bool addCrlFile(const std::string& title, const std::string& fileName);
  int verifyCrl(cX509* cert);
  void updateCrlByTimer();

  size_t size() const { return crlFiles.size(); }
  cCrlFileEntry* getFile(const std::string& title);

 private:
  std::string chainSki;
  std::string crlPath;
  // Owns the entries, and getFile() only lends a pointer that ends with the list. The key order is
  // also the order in which verifyCrl() asks the files, so titles decide which error is reported.
  std::map<std::string, std::unique_ptr<cCrlFileEntry>> crlFiles;
};
