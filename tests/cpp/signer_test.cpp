// The signer: loading through the properties file and the protected password,
// signing texts, bytes and files, and the signatures checked by `openssl cms`.
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include "QELMSign.h"
#include "cBytes.h"
#include "cClock.h"
#include "cErr.h"
#include "cX509.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

using verifytest::readFile;
using verifytest::TempDir;
using verifytest::writeFile;

using testpki::kAuthKey;
using testpki::kLicense;

// The defaults give a signature with the signer's certificate, signed attributes and embedded
// content. An empty string leaves that property's line out of the file, which is not the same as
// writing an empty value. The exception is p12, whose line is always written.
struct Options {
  std::string p12 = "ee_valid_aes.p12";
  std::string digest = "SHA256";
  std::string addCert = "1";
  std::string addTimestamp = "true";
  std::string addPlainText = "true";
  std::string filter;
  bool authKey = true;
  std::string extra;  // further lines
};

// Turns the options into the text of a properties file. The extra text is appended as it stands,
// so it must consist of whole lines, each with its own line feed.
std::string propsText(const Options& o) {
  std::string t = "LOG.level = OFF\n";
  t += std::string("PSWD.license = ") + kLicense + "\n";
  if (o.authKey) t += std::string("PSWD.authKey = ") + kAuthKey + "\n";
  t += "PFX.path = " + testpki::dir() + "/p12\n";
  t += "PFX.file = " + o.p12 + "\n";
  if (!o.digest.empty()) t += "PKCS7.digest = " + o.digest + "\n";
  if (!o.addCert.empty()) t += "PKCS7.addCert = " + o.addCert + "\n";
  if (!o.addTimestamp.empty()) t += "PKCS7.addTimestamp = " + o.addTimestamp + "\n";
  if (!o.addPlainText.empty()) t += "PKCS7.addPlainText = " + o.addPlainText + "\n";
  if (!o.filter.empty()) t += "PFX.signerFilter = " + o.filter + "\n";
  return t + o.extra;
}

// The password protected under the test key material.
std::string protectedPassword(const std::string& propsPath, const std::string& password) {
  // The key material is read from the file at propsPath, so that file must be written before this
  // is called. len carries the capacity in and the text length out, and the result is cut to that
  // length.
  char buf[512] = {0};
  int len = sizeof buf;
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_EQ(QELMSign::MakeQELMSignPasswd(buf, &len, propsPath.c_str(), password.c_str()), 0);
  return std::string(buf, static_cast<size_t>(len));
}

// Base of the signer tests. GoogleTest builds a new fixture for each test, so the folder and the
// files in it are not shared between tests. The QELMSign objects are made in the test bodies,
// since several tests need a fresh one halfway through.
class Signer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // manifest.
    ASSERT_FALSE(testpki::manifest().empty()) << "no test PKI in KELVORA_TESTPKI";
  }

  // With the default name, a second call in the same test overwrites the first file. Loading again
  // therefore means the same path with new contents.
  std::string writeProps(const Options& o, const std::string& name = "sign.properties") {
    const std::string p = tmp / name;
    writeFile(p, propsText(o));
    return p;
  }
  // Loads `s` with the options; returns LoadProperty's code.
  int load(QELMSign& s, const Options& o, const std::string& password = testpki::password()) {
    // The file has to exist first: protectedPassword reads the license and authKey from it, and
    // LoadProperty then reads the same values to undo the protection.
    const std::string p = writeProps(o);
    return s.LoadProperty(p.c_str(), protectedPassword(p, password).c_str());
  }
  // Takes the short name from the manifest, so "inter" looks up certs.inter.pem.
  std::string pem(const std::string& cert) {
    return testpki::path(testpki::fact("certs." + cert + ".pem"));
  }

  // Runs `openssl cms -verify` on a Base64 signature, trusting the root
  // (and the issuing CA when `trustIssuer`: this openssl takes chain
  // certificates only from the signature); `detached` is the detached
  // content (empty when embedded); `signerFile` names a certificate the
  // signature does not carry. Gives the verified content.
  ::testing::AssertionResult cmsVerify(const char* b64, const std::string& detached,
                                       bool trustIssuer, const std::string& signerFile,
                                       std::string* out) {
    cBytes der;
    // A signer without a signature returns null, which becomes a readable assertion failure here
    // instead of a crash.
    if (!b64 || !der.base64Decode(b64))
      return ::testing::AssertionFailure() << "no Base64 signature";
    // The names are fixed, so each call overwrites the files of the one before. out.bin is read
    // only after openssl has succeeded, so old content is not taken for new.
    const std::string sig = tmp / "sig.der", data = tmp / "data.bin", got = tmp / "out.bin",
                      err = tmp / "err.txt", trusted = tmp / "trusted.pem";
    // Built with an explicit length because DER may contain zero bytes.
    writeFile(sig, std::string(reinterpret_cast<char*>(der.data), static_cast<size_t>(der.len)));
    // With the root alone, verification succeeds only if the signature itself carries the issuing
    // CA. That is how the tests with a full chain prove that the chain is there.
    writeFile(trusted, readFile(pem("root")) + (trustIssuer ? readFile(pem("inter")) : ""));
    // The -binary option stops openssl from converting line ends, so the content can be compared
    // byte for byte. With -purpose any, the certificates need not be meant for signing mail, which
    // cms otherwise checks.
    std::string cmd = "openssl cms -verify -binary -inform DER -in '" + sig + "' -CAfile '" +
                      trusted + "' -purpose any -out '" + got + "'";
    // Empty means embedded, so a detached signature over empty content cannot be expressed here.
    if (!detached.empty()) {
      writeFile(data, detached);
      cmd += " -content '" + data + "'";
    }
    if (!signerFile.empty()) cmd += " -certfile '" + pem(signerFile) + "'";
    cmd += " >/dev/null 2>'" + err + "'";
    // The exit status decides. On failure the message shows the whole command and what openssl
    // wrote to its error output.
    const int rc = std::system(cmd.c_str());
    if (rc != 0) return ::testing::AssertionFailure() << cmd << "\n" << readFile(err);
    if (out) *out = readFile(got);
    return ::testing::AssertionSuccess();
  }

  // Decodes a signature for inspection without verifying it. Null or broken Base64 and DER that
  // does not parse all give a null pointer, so callers assert on the result before using it.
  static pki::UniquePtr<PKCS7> parse(const char* b64) {
    cBytes der;
    if (!b64 || !der.base64Decode(b64)) return nullptr;
    // d2i_PKCS7 moves the pointer it is given, so it gets a copy and der.data stays as it was. The
    // parsed structure has its own memory and outlives der.
    const unsigned char* p = der.data;
    return pki::UniquePtr<PKCS7>(d2i_PKCS7(nullptr, &p, der.len));
  }

  TempDir tmp;
};

// ---- loading ------------------------------------------------------------------------

TEST_F(Signer, PasswordLengthQuery) {
  const std::string p = writeProps(Options());
  int len = 0;
  // 15 characters are padded to one 16-byte block, 24 characters in Base64. The 16 characters
  // below already fill a block and need a second one for the padding, so 32 bytes become 44
  // characters.
  EXPECT_EQ(QELMSign::MakeQELMSignPasswd(nullptr, &len, p.c_str(), "fifteen-chars!!"), 0);
  EXPECT_EQ(len, 24);
  EXPECT_EQ(QELMSign::MakeQELMSignPasswd(nullptr, &len, p.c_str(), "sixteen-chars!!!"), 0);
  EXPECT_EQ(len, 44);
}

// The parameter is the name of a PKCS#12 file in the p12 folder of the test PKI.
class SignerLoad : public Signer, public ::testing::WithParamInterface<const char*> {};

// Protects the password, loads with it and signs, once for each file. The verified signature shows
// that the private key was really read, which the return code of the load alone would not.
TEST_P(SignerLoad, ProtectedPasswordRoundTrip) {
  Options o;
  o.p12 = GetParam();
  QELMSign s;
  EXPECT_FALSE(s.GetInited());
  ASSERT_EQ(load(s, o), 0) << s.GetErrorMsg();
  EXPECT_TRUE(s.GetInited());
  EXPECT_STREQ(s.GetErrorMsg(), "成功(0)");
  ASSERT_EQ(s.SignPkcs7("order 1", "BIG5"), 0);
  // The default options embed the content and carry the signer's certificate but not its issuer,
  // hence the empty detached text and the issuing CA among the trusted certificates.
  EXPECT_TRUE(cmsVerify(s.GetSignedPkcs7(), "", true, "", nullptr));
}

INSTANTIATE_TEST_SUITE_P(Files, SignerLoad,
                         ::testing::Values("ee_valid_aes.p12", "ee_valid_rc2.p12",
                                           "ee_valid_3des.p12", "ee_ec.p12"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the name is cut at the dot: ee_valid_aes.p12 becomes
                           // ee_valid_aes.
                           const std::string f = i.param;
                           return f.substr(0, f.find('.'));
                         });

TEST_F(Signer, PasswordFromPropertiesWithoutAuthKey) {
  // The same protected text in PFX.pswdB64 decrypts with the key bytes as IV (ECB ignores it).
  Options o;
  // Protected while the file still has its authKey line. The file is then written again without
  // that line and with this text in it, so the order of the two writes matters.
  const std::string enc = protectedPassword(writeProps(o), testpki::password());
  o.authKey = false;
  o.extra = "PFX.pswdB64 = " + enc + "\n";
  QELMSign s;
  const std::string p = writeProps(o);
  // With no authKey in the file, a null password argument is allowed and the password comes from
  // the properties. LoadFailures shows the opposite case.
  EXPECT_EQ(s.LoadProperty(p.c_str(), nullptr), 0) << s.GetErrorMsg();

  // PFX.pswd in clear is taken first.
  o.extra = "PFX.pswd = " + testpki::password() + "\n";
  // A new signer, so nothing left from the first load can make this one pass.
  QELMSign clear;
  const std::string p2 = writeProps(o);
  EXPECT_EQ(clear.LoadProperty(p2.c_str(), nullptr), 0);
}

TEST_F(Signer, LoadFailures) {
  // One signer goes through all the failures, so the last check of the test shows that none of
  // them marked it as loaded.
  QELMSign s;
  EXPECT_EQ(s.LoadProperty(nullptr, "x"), ERR_PROPERTY_READ);
  EXPECT_EQ(s.LoadProperty("", "x"), ERR_PROPERTY_READ);
  EXPECT_EQ(s.LoadProperty((tmp / "missing.properties").c_str(), "x"), ERR_PROPERTY_READ);
  // The file can be opened but holds no property, which counts as unreadable. Lines beginning with
  // # or ; are comments.
  writeFile(tmp / "comments.properties", "# only a comment\n\n;another\n");
  EXPECT_EQ(s.LoadProperty((tmp / "comments.properties").c_str(), "x"), ERR_PROPERTY_READ);
  EXPECT_STREQ(s.GetErrorMsg(), "PROPERTY 檔無法讀取(1202)");

  // PSWD.authKey set and no protected password, even with PFX.pswd present.
  Options o;
  o.extra = "PFX.pswd = " + testpki::password() + "\n";
  const std::string p = writeProps(o);
  EXPECT_EQ(s.LoadProperty(p.c_str(), nullptr), ERR_PARAM);

  Options wrong;
  EXPECT_EQ(load(s, wrong, "not the password"), ERR_PFX_PASSWORD);
  // This code has no text of its own in the message table, so the message is the one for undefined
  // codes with the number added.
  EXPECT_STREQ(s.GetErrorMsg(), "錯誤碼未定義(5208)");

  Options missing;
  missing.p12 = "no_such.p12";
  EXPECT_EQ(load(s, missing), ERR_CERT_FILE_READ);
  Options junk;
  junk.p12 = "not_pkcs12.p12";
  // A file that exists but is not PKCS#12 gets the same code as a missing one, so the code alone
  // does not tell them apart.
  EXPECT_EQ(load(s, junk), ERR_CERT_FILE_READ);
  EXPECT_STREQ(s.GetErrorMsg(), "憑證檔無法讀取(1102)");
  EXPECT_FALSE(s.GetInited());
}

// ---- signing ------------------------------------------------------------------------

TEST_F(Signer, BeforeALoad) {
  // Shows the order of the checks when nothing is loaded. A null pointer is refused before the
  // missing key is noticed, and a file is read before it too: the missing file gives
  // ERR_FILE_READ, while the one that can be read gets as far as ERR_PFX_NOT_LOADED.
  QELMSign s;
  EXPECT_EQ(s.SignPkcs7("text", "BIG5"), ERR_CERT_NOT_FOUND);
  EXPECT_EQ(s.GetSignedPkcs7(), nullptr);
  const unsigned char b[] = {1, 2, 3};
  EXPECT_EQ(s.SignPkcs7Bin(b, 3), ERR_PFX_NOT_LOADED);
  EXPECT_STREQ(s.GetErrorMsg(), "錯誤碼未定義(5204)");
  EXPECT_EQ(s.SignPkcs7Bin(nullptr, 3), ERR_PARAM);
  EXPECT_EQ(s.SignPkcs7File((tmp / "missing.bin").c_str()), ERR_FILE_READ);
  writeFile(tmp / "data.bin", "abc");
  EXPECT_EQ(s.SignPkcs7File((tmp / "data.bin").c_str()), ERR_PFX_NOT_LOADED);
  EXPECT_EQ(s.GetSignerCertSubject(), nullptr);
}

// One combination of signing options. For addCert, 0 and below mean no certificate, 1 the
// signer's, and 2 the signer's with its chain.
struct SignCase {
  const char* digest;
  int addCert;
  bool timestamp;
  bool plain;
  const char* p12;
};

// Used by GoogleTest to print the parameter and by the name generator below, so two cases that
// print alike would get the same test name.
std::ostream& operator<<(std::ostream& os, const SignCase& c) {
  return os << c.digest << "_cert" << c.addCert << (c.timestamp ? "_ts" : "")
            << (c.plain ? "_embedded" : "_detached") << "_" << c.p12;
}

class SignForms : public Signer, public ::testing::WithParamInterface<SignCase> {};

// Signs the same bytes under each combination, checks the structure with the OpenSSL library, then
// has the openssl command verify the signature on its own. The structure checks catch an option
// that was ignored, which a valid signature alone would not reveal.
TEST_P(SignForms, VerifyWithOpensslCms) {
  const SignCase& c = GetParam();
  Options o;
  o.p12 = c.p12;
  o.digest = c.digest;
  o.addCert = std::to_string(c.addCert);
  o.addTimestamp = c.timestamp ? "true" : "false";
  // Written in upper case here and in lower case in the defaults; the detached check below shows
  // that TRUE is understood as well.
  o.addPlainText = c.plain ? "TRUE" : "false";
  QELMSign s;
  ASSERT_EQ(load(s, o), 0);
  const auto pinned =
      std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01 00:00:00 UTC
  // The fixed time holds until reset() is called. For this reason the result of the signing is
  // kept in rc and asserted after the reset: a failing ASSERT in between would leave the test
  // early with the clock still fixed.
  cClock::setFixed(pinned);
  // An embedded NUL, CR LF and a byte above 0x7f: 15 bytes, signed as they are.
  using namespace std::string_literals;
  // The s suffix keeps the full length. Without it the string would be built from a plain pointer
  // and end at the NUL, after 6 bytes.
  const std::string data = "binary\0bytes\r\n\xff"s;
  const int rc = s.SignPkcs7Bin(reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  cClock::reset();
  ASSERT_EQ(rc, 0) << s.GetErrorMsg();

  const char* b64 = s.GetSignedPkcs7();
  ASSERT_NE(b64, nullptr);
  // The Base64 must be one unbroken line, without the line breaks that many encoders insert.
  EXPECT_EQ(std::strpbrk(b64, "\r\n "), nullptr);
  pki::UniquePtr<PKCS7> p7 = parse(b64);
  ASSERT_TRUE(p7);
  ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
  EXPECT_EQ(PKCS7_is_detached(p7.get()) != 0, !c.plain);

  // -1 and 0 give 0 certificates, 1 gives 1, and 2 gives 3: the signer, the issuing CA and the
  // root.
  const int expectedCerts = c.addCert <= 0 ? 0 : c.addCert == 1 ? 1 : 3;
  // The stack may be null when no certificate is carried, which counts as 0 below.
  const STACK_OF(X509)* certs = p7->d.sign->cert;
  EXPECT_EQ(certs ? sk_X509_num(certs) : 0, expectedCerts);
  if (expectedCerts == 3) {
    // Signer, then the issuing CA, then the root.
    EXPECT_EQ(cX509(sk_X509_value(certs, 1)).getSubjectCN(), "Kelvora Test Issuing CA");
    EXPECT_EQ(cX509(sk_X509_value(certs, 2)).getSubjectCN(), "Kelvora Test Root CA");
  }

  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  ASSERT_NE(si, nullptr);
  const int nid = OBJ_obj2nid(si->digest_alg->algorithm);
  EXPECT_EQ(nid, std::string(c.digest) == "SHA1" ? NID_sha1 : NID_sha256);
  const ASN1_TYPE* when = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
  EXPECT_EQ(when != nullptr, c.timestamp);
  // The content type is tied to the signing time: with addTimestamp off, the signature must have
  // neither attribute.
  EXPECT_EQ(PKCS7_get_signed_attribute(si, NID_pkcs9_contentType) != nullptr, c.timestamp);
  if (when) {
    ASSERT_EQ(when->type, V_ASN1_UTCTIME);
    // The fixed time is midnight UTC but the text says 08:00:00, as asn1TimeParse gives the time
    // eight hours ahead of UTC.
    EXPECT_EQ(cX509::asn1TimeParse(when->value.utctime), "20260101080000");
  }

  // With the chain carried only the root is trusted; without a certificate
  // the signer's comes from a file.
  const std::string p12Name(c.p12, std::strlen(c.p12) - 4);
  const std::string signer = c.addCert <= 0 ? testpki::fact("p12." + p12Name + ".cert") : "";
  std::string content;
  // The issuing CA is trusted separately unless addCert is 2. In that case the root alone must do,
  // which tests the carried chain.
  ASSERT_TRUE(cmsVerify(b64, c.plain ? "" : data, c.addCert < 2, signer, &content));
  if (c.plain) {
    EXPECT_EQ(content, data);
  } else {
    // A detached signature does not verify other bytes.
    EXPECT_FALSE(cmsVerify(b64, data + "x", true, signer, nullptr));
  }
}

// Covers both digests, embedded and detached content, and signing with and without attributes. The
// values 0 and -1 both stand for no certificate, and the last case signs with a different key
// file.
INSTANTIATE_TEST_SUITE_P(Options, SignForms,
                         ::testing::Values(SignCase{"SHA256", 1, true, true, "ee_valid_aes.p12"},
                                           SignCase{"SHA256", 1, false, false, "ee_valid_aes.p12"},
                                           SignCase{"SHA1", 1, true, false, "ee_valid_aes.p12"},
                                           SignCase{"SHA1", 0, false, true, "ee_valid_aes.p12"},
                                           SignCase{"SHA256", -1, true, true, "ee_valid_aes.p12"},
                                           SignCase{"SHA256", 2, true, true, "ee_valid_aes.p12"},
                                           SignCase{"SHA256", 2, false, false, "ee_valid_rc2.p12"},
                                           SignCase{"SHA256", 1, true, true, "ee_ec.p12"}),
                         [](const ::testing::TestParamInfo<SignCase>& i) {
                           std::ostringstream s;
                           s << i.param;
                           std::string n = s.str();
                           // Replaces what GoogleTest does not allow in a name: cert-1 becomes
                           // cert_1, which still differs from the cert1 of the other cases. The
                           // cast is needed because isalnum is undefined for negative char values.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(Signer, DefaultsWhenOptionsAreAbsent) {
  // No addCert, addTimestamp, addPlainText: no certificate, no attributes, detached.
  Options o;
  // Empty strings leave the three lines out, so the signer's own defaults apply.
  o.addCert = o.addTimestamp = o.addPlainText = "";
  QELMSign s;
  ASSERT_EQ(load(s, o), 0);
  ASSERT_EQ(s.SignPkcs7("abc", "BIG5"), 0);
  pki::UniquePtr<PKCS7> p7 = parse(s.GetSignedPkcs7());
  ASSERT_TRUE(p7);
  EXPECT_TRUE(PKCS7_is_detached(p7.get()));
  EXPECT_EQ(p7->d.sign->cert ? sk_X509_num(p7->d.sign->cert) : 0, 0);
  // Everything the signature leaves out has to be supplied: the content, the signer's certificate
  // and the issuing CA.
  EXPECT_TRUE(cmsVerify(s.GetSignedPkcs7(), "abc", true, "ee_valid", nullptr));
}

// The length is given separately because UTF-16LE bytes can contain zeros, which would end a C
// string too early.
struct TextCase {
  const char* encoding;
  const char* text;
  const char* bytes;  // what was signed
  size_t n;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) {
  return os << c.encoding << " (" << c.n << " bytes)";
}

class SignText : public Signer, public ::testing::WithParamInterface<TextCase> {};

// The text goes in as UTF-8 and the signature covers the converted bytes. They are read back from
// the embedded content that openssl has verified, so the conversion is checked in the signature
// itself.
TEST_P(SignText, SignsTheConvertedBytes) {
  const TextCase& c = GetParam();
  QELMSign s;
  ASSERT_EQ(load(s, Options()), 0);
  ASSERT_EQ(s.SignPkcs7(c.text, c.encoding), 0) << c.encoding;
  std::string content;
  ASSERT_TRUE(cmsVerify(s.GetSignedPkcs7(), "", true, "", &content));
  EXPECT_EQ(content, std::string(c.bytes, c.n));
}

// The first text has two characters of two BIG5 bytes each plus three ASCII bytes, 7 in all.
// UTF-16LE comes without a byte order mark: U+6E2C is 2c 6e. In the last text, A is 41 00 and
// U+1F600 becomes the surrogate pair D83D DE00, stored as 3d d8 00 de, 6 bytes in all.
INSTANTIATE_TEST_SUITE_P(
    Encodings, SignText,
    ::testing::Values(TextCase{"BIG5", "\xe6\xb8\xac\xe8\xa9\xa6 A1", "\xb4\xfa\xb8\xd5 A1", 7},
                      TextCase{"big5", "\xe6\xb8\xac", "\xb4\xfa", 2},
                      TextCase{"UTF-16LE", "\xe6\xb8\xac\xe8\xa9\xa6", "\x2c\x6e\x66\x8a", 4},
                      TextCase{"utf-16le", "A\xf0\x9f\x98\x80", "A\0\x3d\xd8\x00\xde", 6}),
    [](const ::testing::TestParamInfo<TextCase>& i) {
      std::string n = i.param.encoding;  // the spelling of the name is what differs
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST_F(Signer, TextFailuresKeepThePreviousSignature) {
  QELMSign s;
  ASSERT_EQ(load(s, Options()), 0);
  ASSERT_EQ(s.SignPkcs7("first", "BIG5"), 0);
  // A copy of the text, so that the comparison at the end does not depend on what the signer does
  // with its buffer.
  const std::string first = s.GetSignedPkcs7();

  // These calls fail on their arguments or in the conversion, before any bytes are signed, so the
  // earlier signature survives them. An unknown encoding name and text that cannot be converted
  // share ERR_UNICODE.
  EXPECT_EQ(s.SignPkcs7("", "BIG5"), ERR_PARAM);
  EXPECT_EQ(s.SignPkcs7(nullptr, "BIG5"), ERR_PARAM);
  EXPECT_EQ(s.SignPkcs7("x", nullptr), ERR_PARAM);
  EXPECT_EQ(s.SignPkcs7("x", ""), ERR_PARAM);
  EXPECT_EQ(s.SignPkcs7("x", "utf8"), ERR_UNICODE);
  EXPECT_EQ(s.SignPkcs7("x", "NO-SUCH-ENCODING"), ERR_UNICODE);
  EXPECT_EQ(s.SignPkcs7("smile \xf0\x9f\x98\x80", "BIG5"), ERR_UNICODE);  // no BIG5 form
  EXPECT_EQ(s.SignPkcs7("\xff\xfe", "UTF-16LE"), ERR_UNICODE);            // not UTF-8
  EXPECT_STREQ(s.GetErrorMsg(), "Unicode 編碼錯誤(5901)");
  ASSERT_NE(s.GetSignedPkcs7(), nullptr);
  EXPECT_EQ(first, s.GetSignedPkcs7());

  // A failing byte signature leaves none.
  EXPECT_EQ(s.SignPkcs7Bin(reinterpret_cast<const unsigned char*>("x"), 0), ERR_PARAM);
  EXPECT_EQ(s.GetSignedPkcs7(), nullptr);
}

TEST_F(Signer, DigestNames) {
  // Names are compared exactly: lower case, a hyphen or another algorithm is accepted by the load
  // and refused with ERR_SIGN when signing.
  for (const char* digest : {"", "sha256", "SHA-256", "MD5"}) {
    Options o;
    o.digest = digest;
    // Must be a new signer for each name, since one that had loaded a good digest before would
    // keep it when the name is empty.
    QELMSign s;
    ASSERT_EQ(load(s, o), 0) << digest;
    EXPECT_EQ(s.SignPkcs7("abc", "BIG5"), ERR_SIGN) << digest;
    EXPECT_EQ(s.GetSignedPkcs7(), nullptr);
  }
  // An empty value keeps the earlier one.
  QELMSign s;
  ASSERT_EQ(load(s, Options()), 0);
  Options none;
  none.digest = "";
  // The second file has no digest line, so SHA256 from the first load is still in force and the
  // signature succeeds.
  ASSERT_EQ(load(s, none), 0);
  EXPECT_EQ(s.SignPkcs7("abc", "BIG5"), 0);
}

TEST_F(Signer, SignerFilterRefuses) {
  Options o;
  o.filter = "//S_O=Other Org B//";
  QELMSign s;
  // The load succeeds although the certificate does not match the filter; the refusal comes with
  // the signature, and no signature is left.
  ASSERT_EQ(load(s, o), 0);
  EXPECT_EQ(s.SignPkcs7("abc", "BIG5"), ERR_CERT_NOT_FOUND);
  EXPECT_EQ(s.GetSignedPkcs7(), nullptr);
  // The filter stays as it is and the file changes to one whose certificate has the wanted
  // organisation.
  o.p12 = "ee_orgb.p12";
  ASSERT_EQ(load(s, o), 0);
  EXPECT_EQ(s.SignPkcs7("abc", "BIG5"), 0);
}

TEST_F(Signer, SignsAFile) {
  QELMSign s;
  Options o;
  o.addPlainText = "true";
  ASSERT_EQ(load(s, o), 0);
  // The length is given because of the NUL inside: 4 + 1 + 5 + 2 = 12 bytes.
  const std::string data("file\0bytes\r\n", 12);
  writeFile(tmp / "doc.bin", data);
  ASSERT_EQ(s.SignPkcs7File((tmp / "doc.bin").c_str()), 0);
  std::string content;
  ASSERT_TRUE(cmsVerify(s.GetSignedPkcs7(), "", true, "", &content));
  EXPECT_EQ(content, data);
  writeFile(tmp / "empty.bin", "");
  // The file can be read but yields no bytes, so the answer is the parameter error for empty data
  // and not ERR_FILE_READ.
  EXPECT_EQ(s.SignPkcs7File((tmp / "empty.bin").c_str()), ERR_PARAM);
  EXPECT_EQ(s.SignPkcs7File(nullptr), ERR_PARAM);
  EXPECT_EQ(s.SignPkcs7File(""), ERR_PARAM);
  EXPECT_EQ(s.SignPkcs7File((tmp / "missing").c_str()), ERR_FILE_READ);
  EXPECT_STREQ(s.GetErrorMsg(), "檔案無法讀取(1002)");
}

TEST_F(Signer, SignerCertificateTexts) {
  QELMSign s;
  ASSERT_EQ(load(s, Options()), 0);
  // A load alone does not fill the certificate texts; they are null until a signature succeeds.
  EXPECT_EQ(s.GetSignerCertSubject(), nullptr);
  ASSERT_EQ(s.SignPkcs7("abc", "BIG5"), 0);
  const std::string k = "certs.ee_valid.";
  EXPECT_STREQ(s.GetSignerCertSubject(), testpki::fact(k + "subject").c_str());
  EXPECT_STREQ(s.GetSignerCertSubjectCN(), testpki::fact(k + "subject_cn").c_str());
  EXPECT_STREQ(s.GetSignerCertIssuer(), testpki::fact(k + "issuer").c_str());
  EXPECT_STREQ(s.GetSignerCertNotBefore(), testpki::fact(k + "not_before").c_str());
  EXPECT_STREQ(s.GetSignerCertNotAfter(), testpki::fact(k + "not_after").c_str());
  EXPECT_STREQ(s.GetSignerCertSerial(), "0A1B");
  EXPECT_STREQ(s.GetSignerCertFinger(), testpki::fact(k + "finger").c_str());
  cBytes der;
  // Compares the whole certificate byte for byte with the DER file of the test PKI, which covers
  // the fields not checked one by one above.
  ASSERT_TRUE(der.base64Decode(s.GetSignerCertB64()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der.data), static_cast<size_t>(der.len)),
            readFile(testpki::path(testpki::fact(k + "der"))));

  // A second load with another file: the texts follow the next signature.
  Options orgb;
  orgb.p12 = "ee_orgb.p12";
  ASSERT_EQ(load(s, orgb), 0);
  // The new file is loaded, but the texts still describe the signer of the last signature. They
  // change with the next one.
  EXPECT_STREQ(s.GetSignerCertSerial(), "0A1B");
  ASSERT_EQ(s.SignPkcs7("abc", "BIG5"), 0);
  EXPECT_STREQ(s.GetSignerCertSerial(), testpki::fact("certs.ee_orgb.serial_hex").c_str());
  // A failed load keeps signing with the last good file.
  EXPECT_EQ(load(s, Options(), "wrong"), ERR_PFX_PASSWORD);
  ASSERT_EQ(s.SignPkcs7("abc", "BIG5"), 0);
  EXPECT_STREQ(s.GetSignerCertSubjectCN(), "OrgB Signer");
  // The successful signature has replaced the message of the failed load.
  EXPECT_STREQ(s.GetErrorMsg(), "成功(0)");
}

TEST_F(Signer, FailedLoadStillTakesItsOptions) {
  // The options are read before the password and the file: a failed load
  // changes them and keeps the earlier certificate.
  QELMSign s;
  ASSERT_EQ(load(s, Options()), 0);
  Options other;
  other.digest = "SHA1";
  other.addCert = "0";
  other.addPlainText = "false";
  other.addTimestamp = "false";
  other.filter = "//S_O=Other Org B//";
  other.p12 = "ee_orgb.p12";
  // The wrong password stops the load after the options were taken. The certificate of the first
  // load remains, so the signer still counts as loaded.
  EXPECT_EQ(load(s, other, "wrong"), ERR_PFX_PASSWORD);
  EXPECT_TRUE(s.GetInited());
  EXPECT_EQ(s.SignPkcs7("abc", "BIG5"), ERR_CERT_NOT_FOUND)
      << "the new filter refuses the earlier certificate";

  // An empty filter leaves the line out, and an absent line does not clear the value held. The
  // refusal below therefore still comes from the filter of the earlier failed load.
  other.filter = "";  // keeps the filter of the failed load
  other.p12 = "no_such.p12";
  EXPECT_EQ(load(s, other), ERR_CERT_FILE_READ);
  EXPECT_EQ(s.SignPkcs7("abc", "BIG5"), ERR_CERT_NOT_FOUND);

  // This filter matches the certificate from the first load. The load fails again because the file
  // is missing, but its filter is taken and signing works once more.
  other.filter = "//S_O=Kelvora Brokerage//";
  EXPECT_EQ(load(s, other), ERR_CERT_FILE_READ);
  ASSERT_EQ(s.SignPkcs7("abc", "BIG5"), 0) << s.GetErrorMsg();
  pki::UniquePtr<PKCS7> p7 = parse(s.GetSignedPkcs7());
  ASSERT_TRUE(p7);
  // Detached, no certificate, SHA1 and no signing time: all of this comes from loads that failed,
  // while the certificate checked at the end is the one from the load that succeeded.
  EXPECT_TRUE(PKCS7_is_detached(p7.get()));
  EXPECT_EQ(p7->d.sign->cert ? sk_X509_num(p7->d.sign->cert) : 0, 0);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha1);
  EXPECT_EQ(PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime), nullptr);
  EXPECT_STREQ(s.GetSignerCertSubjectCN(), testpki::fact("certs.ee_valid.subject_cn").c_str());
}

TEST_F(Signer, ChainFromTheChainStore) {
  // A file without CA certificates takes the chain from the store.
  Options o;
  o.p12 = "ee_valid_aes_nochain.p12";
  o.addCert = "2";
  // The store entry pairs a file with a subject key identifier, here that of the issuing CA, whose
  // certificate signed the signer's.
  o.extra = "P7B.path = " + testpki::dir() +
            "/p7b\nP7B0.name = chain.p7b\nP7B0.SKI = " + testpki::fact("certs.inter.ski") + "\n";
  QELMSign s;
  ASSERT_EQ(load(s, o), 0);
  ASSERT_EQ(s.SignPkcs7("abc", "BIG5"), 0);
  pki::UniquePtr<PKCS7> p7 = parse(s.GetSignedPkcs7());
  ASSERT_TRUE(p7);
  // The signer's certificate and two from the store, as the PKCS#12 file brings no CA
  // certificates.
  ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 3);
  EXPECT_EQ(cX509(sk_X509_value(p7->d.sign->cert, 1)).getSubjectCN(), "Kelvora Test Issuing CA");
  // Only the root is trusted in this call, so it succeeds only if the issuing CA found in the
  // store was put into the signature.
  EXPECT_TRUE(cmsVerify(s.GetSignedPkcs7(), "", false, "", nullptr));
}

}  // namespace
