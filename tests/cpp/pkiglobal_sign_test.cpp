// The exported signer functions over the process-wide signer.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cErr.h"
#include "pkiGlobal_C.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

using verifytest::TempDir;
using verifytest::writeFile;

// 128 hexadecimal digits: two literals of 64, joined by the compiler.
const char kLicense[] =
    "F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566778899AABBCCDDEEFF"
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// An empty digest leaves the PKCS7.digest line out altogether instead of writing an empty value.
// No addTimestamp line is written in either case.
std::string props(const std::string& p12, const std::string& digest) {
  std::string t = "LOG.level = OFF\nPSWD.license = " + std::string(kLicense) +
                  "\nPSWD.authKey = FLAT-0000-1111-2222-3333\nPFX.path = " + testpki::dir() +
                  "/p12\nPFX.file = " + p12 + "\nPKCS7.addCert = 1\nPKCS7.addPlainText = true\n";
  if (!digest.empty()) t += "PKCS7.digest = " + digest + "\n";
  return t;
}

// The steps share one process-wide signer, so their order matters. The first group needs a process
// in which no load has succeeded yet, and the later ones build on the state left by the steps
// before them.
TEST(FlatSigner, LifecycleAndCodes) {
  REQUIRE_TESTPKI();
  TempDir tmp;
  const unsigned char bytes[] = {'a', 'b', 'c'};

  EXPECT_STREQ(GetPkiVersion(), "2.0.1.2");
  // Right after load: nothing signed, nothing loaded.
  EXPECT_EQ(GetSignedPkcs7(), nullptr);
  EXPECT_EQ(GetSignerCertSubject(), nullptr);
  // Before a load, text signing and byte signing report different codes. The file variant reads
  // its file first, so a missing file gives ERR_FILE_READ even though nothing is loaded.
  EXPECT_EQ(SignPkcs7("abc", "BIG5"), ERR_CERT_NOT_FOUND);
  EXPECT_EQ(SignPkcs7Bin(bytes, 3), ERR_PFX_NOT_LOADED);
  EXPECT_EQ(SignPkcs7File((tmp / "missing").c_str()), ERR_FILE_READ);

  const std::string good = tmp / "good.properties";
  writeFile(good, props("ee_valid_aes.p12", "SHA256"));
  int len = 0;
  // A null buffer asks for the length alone. Two 16-byte blocks are 32 bytes, which Base64 turns
  // into 44 characters.
  ASSERT_EQ(MakeQELMSignPasswd(nullptr, &len, good.c_str(), testpki::password().c_str()), 0);
  EXPECT_EQ(len, 44);  // 17 bytes: two blocks
  char enc[512] = {0};
  // len goes in as the buffer's capacity and comes back as the text length without the terminating
  // NUL, so it must be set again before each call.
  len = sizeof enc;
  ASSERT_EQ(MakeQELMSignPasswd(enc, &len, good.c_str(), testpki::password().c_str()), 0);
  EXPECT_EQ(static_cast<size_t>(len), std::strlen(enc));

  EXPECT_EQ(QELMSignInitial(nullptr, enc), ERR_PROPERTY_READ);
  EXPECT_EQ(QELMSignInitial((tmp / "none.properties").c_str(), enc), ERR_PROPERTY_READ);
  const std::string missing = tmp / "missing.properties";
  // enc was made from good.properties but fits this file too, because props() writes the same
  // license and authKey into both.
  writeFile(missing, props("no_such.p12", "SHA256"));
  EXPECT_EQ(QELMSignInitial(missing.c_str(), enc), ERR_CERT_FILE_READ);
  char wrong[512] = {0};
  len = sizeof wrong;
  // This text is properly protected but holds another password, so the load gets as far as opening
  // the PKCS#12 file and fails there.
  ASSERT_EQ(MakeQELMSignPasswd(wrong, &len, good.c_str(), "not the password"), 0);
  EXPECT_EQ(QELMSignInitial(good.c_str(), wrong), ERR_PFX_PASSWORD);
  // The failed loads have left no certificate behind: the code is the same as before any load.
  EXPECT_EQ(SignPkcs7("abc", "BIG5"), ERR_CERT_NOT_FOUND);

  ASSERT_EQ(QELMSignInitial(good.c_str(), enc), 0);
  ASSERT_EQ(SignPkcs7("abc", "BIG5"), 0);
  const char* sig = GetSignedPkcs7();
  // Has to stop the test, since strlen below would read through a null pointer.
  ASSERT_NE(sig, nullptr);
  EXPECT_GT(std::strlen(sig), 100u);
  EXPECT_STREQ(GetSignerCertSerial(), "0A1B");
  EXPECT_STREQ(GetSignerCertSubjectCN(), testpki::fact("certs.ee_valid.subject_cn").c_str());
  EXPECT_STREQ(GetSignerCertIssuer(), testpki::fact("certs.ee_valid.issuer").c_str());
  EXPECT_STREQ(GetSignerCertNotBefore(), testpki::fact("certs.ee_valid.not_before").c_str());
  EXPECT_STREQ(GetSignerCertNotAfter(), testpki::fact("certs.ee_valid.not_after").c_str());
  EXPECT_STREQ(GetSignerCertFinger(), testpki::fact("certs.ee_valid.finger").c_str());
  EXPECT_NE(GetSignerCertB64(), nullptr);
  EXPECT_EQ(SignPkcs7Bin(bytes, 3), 0);
  writeFile(tmp / "doc.txt", "document");
  EXPECT_EQ(SignPkcs7File((tmp / "doc.txt").c_str()), 0);

  EXPECT_EQ(SignPkcs7("", "BIG5"), ERR_PARAM);
  EXPECT_EQ(SignPkcs7("\xf0\x9f\x98\x80", "BIG5"), ERR_UNICODE);
  // This call is what clears the signature. Text refused before the byte signing starts leaves the
  // previous signature in place, so the null check below depends on this line coming last.
  EXPECT_EQ(SignPkcs7Bin(bytes, 0), ERR_PARAM);
  EXPECT_EQ(GetSignedPkcs7(), nullptr);

  // A lower-case digest name replaces the good one and is refused.
  const std::string lower = tmp / "lower.properties";
  writeFile(lower, props("ee_valid_aes.p12", "sha256"));
  // The load succeeds because the digest name is not judged until something is signed.
  ASSERT_EQ(QELMSignInitial(lower.c_str(), enc), 0);
  EXPECT_EQ(SignPkcs7("abc", "BIG5"), ERR_SIGN);
  EXPECT_EQ(GetSignedPkcs7(), nullptr);
}

// Passes alone or after LifecycleAndCodes: neither a missing digest nor the lower-case name loaded
// last there can sign.
TEST(FlatSigner, MissingDigestFailsEverySignature) {
  REQUIRE_TESTPKI();
  TempDir tmp;
  const std::string p = tmp / "nodigest.properties";
  writeFile(p, props("ee_valid_aes.p12", ""));
  char enc[512] = {0};
  int len = sizeof enc;
  ASSERT_EQ(MakeQELMSignPasswd(enc, &len, p.c_str(), testpki::password().c_str()), 0);
  ASSERT_EQ(QELMSignInitial(p.c_str(), enc), 0);
  EXPECT_EQ(SignPkcs7("abc", "BIG5"), ERR_SIGN);
  EXPECT_EQ(SignPkcs7Bin(reinterpret_cast<const unsigned char*>("abc"), 3), ERR_SIGN);
}

}  // namespace
