// AES cipher (ECB, CBC, CFB128 with 128/192/256-bit keys) and the protection of
// the PKCS#12 password under the properties' key material.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cAesCipher.h"
#include "cBytes.h"
#include "cChars.h"
#include "cErr.h"
#include "cLog.h"
#include "cProperty.h"
#include "coretest.h"

namespace {

using coretest::TempDir;
using Bytes = std::vector<unsigned char>;

Bytes hex(const std::string& text) {
  cBytes b;
  b.hexDecode(text.c_str());
  return Bytes(b.data, b.data + b.len);
}

std::string hexOf(const Bytes& b) {
  cChars t;
  t.hexEncode(b.data(), static_cast<int>(b.size()));
  return t.c_str();
}

Bytes run(cAesCipher& aes, bool enc, const Bytes& in) {
  int outLen = static_cast<int>(in.size()) + 64;
  Bytes out(static_cast<size_t>(outLen));
  int rc = enc ? aes.encrypt(in.data(), static_cast<int>(in.size()), out.data(), outLen)
               : aes.decrypt(in.data(), static_cast<int>(in.size()), out.data(), outLen);
  if (rc != 0) return Bytes();
  out.resize(static_cast<size_t>(outLen));
  return out;
}

// The openssl command line over the same input.
Bytes opensslEnc(const std::string& cipher, const std::string& keyHex, const std::string& ivHex,
                 const Bytes& in) {
  TempDir dir;
  coretest::writeFile(dir / "in", std::string(in.begin(), in.end()));
  std::string cmd = "openssl enc -" + cipher + " -K " + keyHex +
                    (ivHex.empty() ? "" : " -iv " + ivHex) + " -in '" + (dir / "in") + "' -out '" +
                    (dir / "out") + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return Bytes{0xDE, 0xAD};
  std::string out = coretest::readFile(dir / "out");
  return Bytes(out.begin(), out.end());
}

const char kPlain[] = "6BC1BEE22E409F96E93D7E117393172A";
const char kIv[] = "000102030405060708090A0B0C0D0E0F";
const char kKey128[] = "2B7E151628AED2A6ABF7158809CF4F3C";
const char kKey192[] = "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B";
const char kKey256[] = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";

struct VectorCase {
  const char* name;
  int mode;
  int bits;
  const char* key;
  const char* firstBlock;  // the published cipher block of kPlain
  const char* opensslName;
};
void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

class AesVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(AesVectors, MatchPublishedVectorsAndOpenssl) {
  const VectorCase& c = GetParam();
  // The IV buffer is keyBits/8 bytes; a 16-byte block cipher uses its first 16.
  Bytes iv = hex(kIv);
  iv.resize(static_cast<size_t>(c.bits / 8), 0xEE);
  cAesCipher aes;
  ASSERT_TRUE(aes.setKey(hex(c.key).data(), iv.data(), c.mode, c.bits));

  Bytes plain = hex(kPlain);
  Bytes cipher = run(aes, true, plain);
  ASSERT_GE(cipher.size(), 16u);
  EXPECT_EQ(hexOf(Bytes(cipher.begin(), cipher.begin() + 16)), c.firstBlock);
  // Padding: ECB and CBC add a whole block of PKCS#7 padding, CFB128 none.
  EXPECT_EQ(cipher.size(), c.mode == cAesCipher::MODE_CFB128 ? 16u : 32u);
  EXPECT_EQ(run(aes, false, cipher), plain);

  // Longer and odd-sized inputs agree with the openssl command, both ways.
  const std::string ivHex = c.mode == cAesCipher::MODE_ECB ? "" : kIv;
  for (size_t n : {1u, 15u, 16u, 17u, 100u}) {
    Bytes in(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 7 + 3);
    Bytes mine = run(aes, true, in);
    EXPECT_EQ(hexOf(mine), hexOf(opensslEnc(c.opensslName, c.key, ivHex, in))) << n;
    EXPECT_EQ(run(aes, false, mine), in) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AesVectors,
    ::testing::Values(
        VectorCase{"ecb128", 0, 128, kKey128, "3AD77BB40D7A3660A89ECAF32466EF97", "aes-128-ecb"},
        VectorCase{"ecb192", 0, 192, kKey192, "BD334F1D6E45F25FF712A214571FA5CC", "aes-192-ecb"},
        VectorCase{"ecb256", 0, 256, kKey256, "F3EED1BDB5D2A03C064B5A7E3DB181F8", "aes-256-ecb"},
        VectorCase{"cbc128", 1, 128, kKey128, "7649ABAC8119B246CEE98E9B12E9197D", "aes-128-cbc"},
        VectorCase{"cbc192", 1, 192, kKey192, "4F021DB243BC633D7178183A9FA071E8", "aes-192-cbc"},
        VectorCase{"cbc256", 1, 256, kKey256, "F58C4C04D6E5F1BA779EABFB5F7BFBD6", "aes-256-cbc"},
        VectorCase{"cfb128", 2, 128, kKey128, "3B3FD92EB72DAD20333449F8E83CFB4A", "aes-128-cfb"},
        VectorCase{"cfb192", 2, 192, kKey192, "CDC80D6FDDF18CAB34C25909C99A4174", "aes-192-cfb"},
        VectorCase{"cfb256", 2, 256, kKey256, "DC7E84BFDA79164B7ECD8486985D3860", "aes-256-cfb"}),
    [](const ::testing::TestParamInfo<VectorCase>& i) { return std::string(i.param.name); });

TEST(AesCipher, OutputBufferRules) {
  cAesCipher aes;
  ASSERT_TRUE(aes.setKey(hex(kKey256).data(), nullptr, cAesCipher::MODE_ECB, 256));
  Bytes in(16, 'p');
  int outLen = 0;
  EXPECT_EQ(aes.encrypt(in.data(), 16, nullptr, outLen), 32) << "a length query";
  EXPECT_EQ(outLen, 0);
  Bytes small(31, 0xAA);
  outLen = 31;
  EXPECT_EQ(aes.encrypt(in.data(), 16, small.data(), outLen), 32) << "too small: untouched";
  EXPECT_EQ(outLen, 31);
  EXPECT_EQ(small, Bytes(31, 0xAA));
  Bytes out(32);
  outLen = 32;
  EXPECT_EQ(aes.encrypt(in.data(), 16, out.data(), outLen), 0);
  EXPECT_EQ(outLen, 32);
}

TEST(AesCipher, RefusesWhatItCannotDo) {
  cAesCipher aes;
  Bytes in(16, 1), out(64);
  int outLen = 64;
  EXPECT_EQ(aes.encrypt(in.data(), 16, out.data(), outLen), -1) << "no key yet";
  const Bytes key = hex(kKey256);
  EXPECT_FALSE(aes.setKey(key.data(), nullptr, 3, 256));
  EXPECT_EQ(aes.encrypt(in.data(), 16, out.data(), outLen), -1);
  EXPECT_FALSE(aes.setKey(key.data(), nullptr, cAesCipher::MODE_CBC, 100));
  EXPECT_EQ(aes.encrypt(in.data(), 16, out.data(), outLen), -1);
  EXPECT_FALSE(aes.setKey(nullptr, key.data(), cAesCipher::MODE_CBC, 128));
  EXPECT_EQ(aes.decrypt(in.data(), 16, out.data(), outLen), -1);

  ASSERT_TRUE(aes.setKey(key.data(), nullptr, cAesCipher::MODE_CBC, 256));
  EXPECT_EQ(aes.encrypt(nullptr, 16, out.data(), outLen), -1);
  EXPECT_EQ(aes.encrypt(in.data(), 0, out.data(), outLen), -1);
  EXPECT_EQ(aes.encrypt(in.data(), -4, out.data(), outLen), -1);
}

TEST(AesCipher, BadPaddingFailsDecryption) {
  cAesCipher aes;
  ASSERT_TRUE(aes.setKey(hex(kKey256).data(), nullptr, cAesCipher::MODE_ECB, 256));
  Bytes cipher = run(aes, true, Bytes(10, 'x'));
  ASSERT_EQ(cipher.size(), 16u);
  cipher[15] ^= 0x5A;  // the padding bytes no longer decrypt to a valid pad
  Bytes out(64);
  int outLen = 64;
  EXPECT_EQ(aes.decrypt(cipher.data(), 16, out.data(), outLen), -1);
  EXPECT_EQ(aes.decrypt(cipher.data(), 15, out.data(), outLen), -1) << "not a whole block";
}

TEST(AesCipher, NullIvMeansZeros) {
  cAesCipher a, b;
  const Bytes key = hex(kKey128);
  const Bytes zeros(16, 0);
  ASSERT_TRUE(a.setKey(key.data(), nullptr, cAesCipher::MODE_CBC, 128));
  ASSERT_TRUE(b.setKey(key.data(), zeros.data(), cAesCipher::MODE_CBC, 128));
  Bytes in(40, 'q');
  EXPECT_EQ(run(a, true, in), run(b, true, in));
}

// ---- password protection ----

const char kLicense[] =
    "00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F"
    "F0E1D2C3B4A5968778695A4B3C2D1E0F0F1E2D3C4B5A69788796A5B4C3D2E1F0";
const char kAuthKey[] = "TEST1234-5678-9012-3456";

class Passwd : public ::testing::Test {
 protected:
  // A properties file in the temporary folder; returns its path.
  std::string props(const std::string& name, const std::string& text) {
    coretest::writeFile(dir / name, text);
    return dir / name;
  }
  std::string standard() {
    return props("p7Sign.properties",
                 std::string("PSWD.license = ") + kLicense + "\nPSWD.authKey = " + kAuthKey + "\n");
  }
  // The protected form of a password, through a 512-byte buffer.
  std::string protect(const std::string& path, const std::string& passwd, int* code = nullptr) {
    char buf[512];
    int len = sizeof buf;
    int rc = cAesCipher::makeSignPasswd(buf, &len, path.c_str(), passwd.c_str());
    if (code) *code = rc;
    return rc == 0 ? std::string(buf) : std::string();
  }
  static int choose(const std::string& text, const char* enced, std::string& password) {
    cProperty p;
    p.parse(text.c_str());
    return cAesCipher::choosePfxPasswd(p, enced, password);
  }

  TempDir dir;
};

TEST_F(Passwd, ProtectedFormIsAes256EcbOfThePasswordInBase64) {
  const std::string passwd = "p@ss word 中文";
  const std::string text = protect(standard(), passwd);
  Bytes in(passwd.begin(), passwd.end());
  Bytes expected = opensslEnc("aes-256-ecb", std::string(kLicense, 64), "", in);
  cChars b64;
  b64.base64Encode(expected.data(), static_cast<int>(expected.size()));
  EXPECT_EQ(text, b64.c_str());
}

struct LengthCase {
  size_t passwd;
  int code;
  int length;
};
void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << "password of " << c.passwd << " bytes";
}

class PasswdLength : public Passwd, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(PasswdLength, ThroughA512ByteBuffer) {
  const LengthCase& c = GetParam();
  const std::string path = standard();
  const std::string passwd(c.passwd, 'k');
  char buf[512];
  std::memset(buf, 'Z', sizeof buf);
  int len = sizeof buf;
  EXPECT_EQ(cAesCipher::makeSignPasswd(buf, &len, path.c_str(), passwd.c_str()), c.code);
  if (c.code == ERR_ENCRYPT) return;  // nothing was written
  EXPECT_EQ(len, c.length);
  if (c.code == 0) {
    EXPECT_EQ(std::strlen(buf), static_cast<size_t>(c.length));
    std::string got;
    ASSERT_EQ(choose(coretest::readFile(path), buf, got), 0);
    EXPECT_EQ(got, passwd);
  } else {
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0')) << "left zero-filled";
  }
  // The length query gives the same length, whatever the buffer would allow.
  int query = 0;
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &query, path.c_str(), passwd.c_str()), 0);
  EXPECT_EQ(query, c.length);
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswdLength,
                         ::testing::Values(LengthCase{1, 0, 24}, LengthCase{15, 0, 24},
                                           LengthCase{16, 0, 44}, LengthCase{31, 0, 44},
                                           LengthCase{367, 0, 492},
                                           LengthCase{368, ERR_MEMORY_SHORT, 512},
                                           LengthCase{511, ERR_MEMORY_SHORT, 684},
                                           LengthCase{512, ERR_ENCRYPT, 0},
                                           LengthCase{600, ERR_ENCRYPT, 0}),
                         [](const ::testing::TestParamInfo<LengthCase>& i) {
                           return "Len" + std::to_string(i.param.passwd);
                         });

TEST_F(Passwd, ExactFitNeedsRoomForTheNul) {
  const std::string path = standard();
  char buf[25];
  int len = 24;
  EXPECT_EQ(cAesCipher::makeSignPasswd(buf, &len, path.c_str(), "short"), ERR_MEMORY_SHORT);
  EXPECT_EQ(len, 24);
  len = 25;
  EXPECT_EQ(cAesCipher::makeSignPasswd(buf, &len, path.c_str(), "short"), 0);
  EXPECT_EQ(std::strlen(buf), 24u);
}

TEST_F(Passwd, MakeRefusesBadInput) {
  int len = 0;
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &len, nullptr, "x"), ERR_PROPERTY_READ);
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &len, "", "x"), ERR_PROPERTY_READ);
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &len, (dir / "missing").c_str(), "x"),
            ERR_PROPERTY_READ);
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &len, props("c", "# none\n").c_str(), "x"),
            ERR_PROPERTY_READ);
  EXPECT_EQ(
      cAesCipher::makeSignPasswd(nullptr, &len, props("nl", "PSWD.authKey = a\n").c_str(), "x"),
      ERR_PARAM);
  EXPECT_EQ(cAesCipher::makeSignPasswd(
                nullptr, &len, props("na", std::string("PSWD.license = ") + kLicense).c_str(), "x"),
            ERR_PARAM);
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &len, standard().c_str(), ""), ERR_PARAM);
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &len, standard().c_str(), nullptr), ERR_PARAM);
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, nullptr, standard().c_str(), "x"), ERR_PARAM);
  // Key material that gives no 32-byte key: odd digits, or too few.
  const std::string odd = props(
      "odd", std::string("PSWD.license = ") + std::string(kLicense, 63) + "\nPSWD.authKey = a\n");
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &len, odd.c_str(), "x"), ERR_PFX_PASSWORD);
  const std::string shortKey = props(
      "short", std::string("PSWD.license = ") + std::string(kLicense, 62) + "\nPSWD.authKey = a\n");
  EXPECT_EQ(cAesCipher::makeSignPasswd(nullptr, &len, shortKey.c_str(), "x"), ERR_PFX_PASSWORD);
}

// The key is the first 32 bytes of the hex-decoded license: 64 digits are the least
// that give one; fewer, or an odd count, give none.
struct LicenseCase {
  size_t digits;
  int code;  // of making the protected form and of taking it back
};
void PrintTo(const LicenseCase& c, std::ostream* os) { *os << c.digits << " digits"; }

class PasswdLicense : public Passwd, public ::testing::WithParamInterface<LicenseCase> {};

TEST_P(PasswdLicense, KeyIsTheFirst32BytesOfTheLicense) {
  const LicenseCase& c = GetParam();
  const std::string text =
      "PSWD.license = " + std::string(kLicense, c.digits) + "\nPSWD.authKey = " + kAuthKey + "\n";
  const std::string passwd = "pfx-password-1";
  int code = -1;
  const std::string enced = protect(props("p.properties", text), passwd, &code);
  EXPECT_EQ(code, c.code);
  if (c.code == 0) {
    Bytes in(passwd.begin(), passwd.end());
    Bytes expected = opensslEnc("aes-256-ecb", std::string(kLicense, 64), "", in);
    cChars b64;
    b64.base64Encode(expected.data(), static_cast<int>(expected.size()));
    EXPECT_EQ(enced, b64.c_str());
  }
  // Taking back what the full license protected.
  const std::string full = protect(standard(), passwd);
  std::string got;
  EXPECT_EQ(choose(text, full.c_str(), got), c.code);
  if (c.code == 0) {
    EXPECT_EQ(got, passwd);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswdLicense,
                         ::testing::Values(LicenseCase{62, ERR_PFX_PASSWORD},
                                           LicenseCase{63, ERR_PFX_PASSWORD}, LicenseCase{64, 0},
                                           LicenseCase{65, ERR_PFX_PASSWORD}, LicenseCase{66, 0},
                                           LicenseCase{128, 0}),
                         [](const ::testing::TestParamInfo<LicenseCase>& i) {
                           return "Digits" + std::to_string(i.param.digits);
                         });

TEST_F(Passwd, ChoiceBranches) {
  const std::string secret = "pfx-password-1";
  const std::string enced = protect(standard(), secret);
  ASSERT_FALSE(enced.empty());
  const std::string license = std::string("PSWD.license = ") + kLicense + "\n";
  const std::string auth = std::string("PSWD.authKey = ") + kAuthKey + "\n";
  std::string got;

  // authKey set: the encrypted password is required, even when PFX.pswd is there.
  EXPECT_EQ(choose(license + auth, enced.c_str(), got), 0);
  EXPECT_EQ(got, secret);
  EXPECT_EQ(choose(license + auth + "PFX.pswd = " + secret + "\n", nullptr, got), ERR_PARAM);
  EXPECT_EQ(choose(license + auth + "PFX.pswd = " + secret + "\n", "", got), ERR_PARAM);

  // No authKey: an encrypted password still wins, then PFX.pswd, then PFX.pswdB64.
  EXPECT_EQ(choose(license + "PFX.pswd = other\n", enced.c_str(), got), 0);
  EXPECT_EQ(got, secret);
  EXPECT_EQ(choose(license + "PFX.pswd = clear one\n", nullptr, got), 0);
  EXPECT_EQ(got, "clear one");
  EXPECT_EQ(choose(license + "PFX.pswdB64 = " + enced + "\n", nullptr, got), 0);
  EXPECT_EQ(got, secret);
  EXPECT_EQ(choose(license + "PFX.pswd =\nPFX.pswdB64 = " + enced + "\n", "", got), 0);
  EXPECT_EQ(got, secret);
  EXPECT_EQ(choose(license, nullptr, got), ERR_PARAM) << "no PFX.pswdB64";

  // The license is needed on every branch.
  EXPECT_EQ(choose("PFX.pswd = " + secret + "\n", nullptr, got), ERR_PARAM);
  EXPECT_EQ(choose(auth, enced.c_str(), got), ERR_PARAM);
}

TEST_F(Passwd, ChoiceRefusesWrongMaterial) {
  const std::string enced = protect(standard(), "pfx-password-2");
  const std::string auth = std::string("PSWD.authKey = ") + kAuthKey + "\n";
  std::string got;

  // Another license: the padding check fails.
  std::string otherLicense(kLicense);
  otherLicense[0] = 'F';
  EXPECT_EQ(choose("PSWD.license = " + otherLicense + "\n" + auth, enced.c_str(), got), ERR_PARAM);
  EXPECT_EQ(
      choose("PSWD.license = " + otherLicense + "\nPFX.pswdB64 = " + enced + "\n", nullptr, got),
      ERR_PARAM);

  const std::string license = std::string("PSWD.license = ") + kLicense + "\n";
  // Not Base64 of whole 16-byte blocks.
  cChars twenty;
  twenty.base64Encode("01234567890123456789", 20);
  EXPECT_EQ(choose(license + auth, twenty.c_str(), got), ERR_PARAM);
  EXPECT_EQ(choose(license + auth, "\r\n", got), ERR_PARAM) << "nothing to decode";
  // More than 512 cipher bytes.
  Bytes big(528, 1);
  cChars bigText;
  bigText.base64Encode(big.data(), 528);
  EXPECT_EQ(choose(license + auth, bigText.c_str(), got), ERR_PARAM);
  EXPECT_EQ(choose(license + "PFX.pswdB64 = !!!!\n", nullptr, got), ERR_PARAM);

  // A license that yields no 32-byte key.
  const std::string shortLicense = "PSWD.license = " + std::string(kLicense, 32) + "\n";
  EXPECT_EQ(choose(shortLicense + auth, enced.c_str(), got), ERR_PFX_PASSWORD);
  EXPECT_EQ(choose(shortLicense + "PFX.pswdB64 = " + enced + "\n", nullptr, got), ERR_PARAM);
  EXPECT_TRUE(got.empty());
}

TEST_F(Passwd, EcbLeavesTheAuthKeyOutOfTheCipher) {
  // The authKey selects the branch; ECB does not use its digest as IV, so an
  // encrypted password decrypts under another authKey too.
  const std::string enced = protect(standard(), "pfx-password-3");
  std::string got;
  EXPECT_EQ(choose(std::string("PSWD.license = ") + kLicense + "\nPSWD.authKey = OTHER\n",
                   enced.c_str(), got),
            0);
  EXPECT_EQ(got, "pfx-password-3");
}

// ---- ERROR lines and secrecy (child processes, fresh logger at DEBUG) ----

void scenarioPasswd() {
  _logger.setLogLevel("DEBUG");
  const std::string kind = coretest::env("PKICORE_KIND");
  const std::string path = coretest::env("PKICORE_PROPS");
  const std::string passwd = coretest::env("PKICORE_PASSWD");
  int code;
  if (kind == "make") {
    char buf[512];
    int len = sizeof buf;
    code = cAesCipher::makeSignPasswd(buf, &len, path.c_str(),
                                      passwd.empty() ? nullptr : passwd.c_str());
  } else {
    cProperty p;
    p.loadFromFile(path.c_str());
    std::string enced = coretest::env("PKICORE_ENCED");
    std::string password;
    code = cAesCipher::choosePfxPasswd(p, enced.empty() ? nullptr : enced.c_str(), password);
  }
  std::printf("code=%d\n", code);
  std::fflush(stdout);
}
coretest::ChildScenario passwdScenario("passwd", scenarioPasswd);

struct LineCase {
  const char* name;
  const char* kind;
  std::string props;
  const char* passwd;
  const char* enced;
  int code;
  const char* errorLine;  // the ERROR line's text, "" for none
};

// Shown by its name: gtest would otherwise print the raw bytes, padding included.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PasswdLines : public Passwd, public ::testing::WithParamInterface<LineCase> {};

const std::string kLic = std::string("PSWD.license = ") + kLicense + "\n";
const std::string kAuth = std::string("PSWD.authKey = ") + kAuthKey + "\n";
const std::string kClear = "PFX.pswd = Cl3arSecretPass\n";
const std::string kLongPasswd(600, 'k');

TEST_P(PasswdLines, CodeAndErrorLineNoSecrets) {
  const LineCase& c = GetParam();
  const std::string path = props("p.properties", c.props);
  coretest::ChildResult r =
      coretest::runChild("passwd", {{"PKICORE_KIND", c.kind},
                                    {"PKICORE_PROPS", c.name[0] == '-' ? "" : path},
                                    {"PKICORE_PASSWD", c.passwd},
                                    {"PKICORE_ENCED", c.enced}});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("code=" + std::to_string(c.code) + "\n", 0), 0u) << r.out;
  if (*c.errorLine) {
    EXPECT_NE(r.out.find(std::string(" ERROR ") + c.errorLine + "\r\n"), std::string::npos)
        << r.out;
  } else {
    EXPECT_EQ(r.out.find(" ERROR "), std::string::npos) << r.out;
  }
  for (const char* secret :
       {"Cl3arSecretPass", "The-Passw0rd", kAuthKey, "00112233445566778899AABB"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " leaked:\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswdLines,
    ::testing::Values(
        LineCase{"make_ok", "make", kLic + kAuth, "The-Passw0rd", "", 0, ""},
        LineCase{"-make_no_file", "make", "", "The-Passw0rd", "", ERR_PROPERTY_READ,
                 "參數 propertyFile 為 NULL"},
        LineCase{"make_unreadable", "make", "# empty\n", "The-Passw0rd", "", ERR_PROPERTY_READ,
                 "property 檔讀取失敗"},
        LineCase{"make_no_license", "make", kAuth, "The-Passw0rd", "", ERR_PARAM,
                 "找不到 PSWD.license"},
        LineCase{"make_no_authkey", "make", kLic, "The-Passw0rd", "", ERR_PARAM,
                 "找不到 PSWD.authKey"},
        LineCase{"make_no_passwd", "make", kLic + kAuth, "", "", ERR_PARAM, "passwd 參數錯誤"},
        LineCase{"make_odd_license", "make", "PSWD.license = ABC\n" + kAuth, "The-Passw0rd", "",
                 ERR_PFX_PASSWORD, "PFX.pswdB64 內容解碼失敗"},
        LineCase{"make_too_long", "make", kLic + kAuth, kLongPasswd.c_str(), "", ERR_ENCRYPT,
                 "加密失敗"},
        LineCase{"choose_clear", "choose", kLic + kClear, "", "", 0, ""},
        LineCase{"choose_no_license", "choose", kClear, "", "", ERR_PARAM, "找不到 PSWD.license"},
        LineCase{"choose_auth_no_enced", "choose", kLic + kAuth + kClear, "", "", ERR_PARAM,
                 "參數 encedPfxPasswd 內容錯誤!"},
        LineCase{"choose_enced_not_b64", "choose", kLic + kAuth, "", "\r\n", ERR_PARAM,
                 "encedPfxPasswd 內容解碼(Base64)失敗"},
        LineCase{"choose_enced_bad", "choose", kLic + kAuth, "",
                 "MDEyMzQ1Njc4OTAxMjM0NTY3ODk=", ERR_PARAM, "encedPfxPasswd 內容解密失敗"},
        LineCase{"choose_enced_no_key", "choose", "PSWD.license = 0011\n" + kAuth, "",
                 "MDEyMzQ1Njc4OTAxMjM0NQ==", ERR_PFX_PASSWORD, "encedPfxPasswd 內容解密失敗"},
        LineCase{"choose_no_b64", "choose", kLic, "", "", ERR_PARAM, "找不到 PFX.pswdB64"},
        LineCase{"choose_b64_undecodable", "choose", kLic + "PFX.pswdB64 = -----\n", "", "",
                 ERR_PARAM, "PFX.pswdB64 內容解碼失敗"},
        LineCase{"choose_b64_no_key", "choose", "PSWD.license = 0011\nPFX.pswdB64 = MDEy\n", "", "",
                 ERR_PARAM, "PFX.pswdB64 內容解密, 初始化失敗"},
        LineCase{"choose_b64_bad", "choose", kLic + "PFX.pswdB64 = MDEyMzQ1Njc4OTAxMjM0NQ==\n", "",
                 "", ERR_PARAM, "PFX.pswdB64 內容解密"}),
    [](const ::testing::TestParamInfo<LineCase>& i) {
      std::string n = i.param.name;
      return n[0] == '-' ? n.substr(1) : n;
    });

TEST_F(Passwd, ChoiceWarnsBeforeFallingBackToTheBase64Password) {
  const std::string path =
      props("p.properties", kLic + "PFX.pswdB64 = " + protect(standard(), "x") + "\n");
  coretest::ChildResult r =
      coretest::runChild("passwd", {{"PKICORE_KIND", "choose"}, {"PKICORE_PROPS", path}});
  EXPECT_EQ(r.out.rfind("code=0\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  WARN 找不到 PFX.pswd 續找 PFX.pswdB64\r\n"), std::string::npos) << r.out;
}

}  // namespace
