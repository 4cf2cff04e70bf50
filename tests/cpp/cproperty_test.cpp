// Properties reader: file format, getters, loading once, log file naming, and
// the secret keys whose values never reach the log.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "cLog.h"
#include "cProperty.h"
#include "coretest.h"

namespace {

using Entries = std::map<std::string, std::string>;
using coretest::TempDir;

// One input of the table-driven parse test. ok is the value parse must return, and it is false
// when the text yields no entry. name also becomes the suffix of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  Entries entries;
};
// gtest finds this overload by the argument's namespace and prints the case by its name; without
// it a failure shows the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class PropertyParse : public ::testing::TestWithParam<ParseCase> {};

// Compares the whole map, so a stray extra entry fails as surely as a missing one.
TEST_P(PropertyParse, ReadsKeysAndValues) {
  const ParseCase& c = GetParam();
  cProperty p;
  EXPECT_EQ(p.parse(c.text.c_str()), c.ok);
  EXPECT_EQ(p.getEntries(), c.entries);
  EXPECT_FALSE(p.isLoaded()) << "parse alone does not make the table loaded";
}

const std::string kLong(600, 'x');

// The length limit is pinned from both sides: "k = " is 4 bytes, so 507 more make a line of 511,
// which is kept, and 508 make 512, which is skipped whole while the next line is still read. A
// line splits at its first '=', so "ca=1.log" survives as a value. '#' and ';' open a comment only
// as the very first byte: after a leading space "#LOG.level" is a key. Bytes from 0x80 up must
// survive trimming, although they are negative where char is signed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyParse,
    ::testing::Values(
        ParseCase{"comments_only", "# a = b\n;c = d\n\n#\n", false, {}},
        ParseCase{"empty", "", false, {}},
        ParseCase{
            "value_keeps_equals", "LOG.file =  ca=1.log  \n", true, {{"LOG.file", "ca=1.log"}}},
        ParseCase{
            "comment_on_first_byte_only", " #LOG.level = DEBUG\n", true, {{"#LOG.level", "DEBUG"}}},
        ParseCase{"crlf",
                  "LOG.level = DEBUG\r\nLOG.path=logs\r\n",
                  true,
                  {{"LOG.level", "DEBUG"}, {"LOG.path", "logs"}}},
        ParseCase{"utf8_value_end", "name = 中文名稱\n", true, {{"name", "中文名稱"}}},
        ParseCase{
            "control_and_del_trimmed", "\t key \x01= \x7f v w \x1f\x7f", true, {{"key", "v w"}}},
        ParseCase{"high_bytes_kept", "k = \xa0v\xa0\n", true, {{"k", "\xa0v\xa0"}}},
        ParseCase{"later_key_wins",
                  "PFX.file = a.p12\nPFX.file = b.p12\n",
                  true,
                  {{"PFX.file", "b.p12"}}},
        ParseCase{"case_kept", "log.level = DEBUG\n", true, {{"log.level", "DEBUG"}}},
        ParseCase{"no_equals_ignored", "just text\nk=v", true, {{"k", "v"}}},
        ParseCase{"empty_key_and_value", "=v\nk=\n", true, {{"", "v"}, {"k", ""}}},
        ParseCase{"overlong_line_skipped",
                  "a = 1\nb = " + kLong + "\nc = 3\n",
                  true,
                  {{"a", "1"}, {"c", "3"}}},
        ParseCase{"line_of_511_kept",
                  "k = " + std::string(507, 'v') + "\n",
                  true,
                  {{"k", std::string(507, 'v')}}},
        ParseCase{
            "line_of_512_skipped", "k = " + std::string(508, 'v') + "\nz=1", true, {{"z", "1"}}},
        ParseCase{"no_final_newline", "a=1\nb=2", true, {{"a", "1"}, {"b", "2"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

// A parse that finds nothing still drops the entries of the one before, so the table never mixes
// two texts.
TEST(PropertyParse, ReplacesEarlierEntries) {
  cProperty p;
  ASSERT_TRUE(p.parse("a=1\n"));
  EXPECT_FALSE(p.parse("# nothing\n"));
  EXPECT_TRUE(p.getEntries().empty());
  EXPECT_FALSE(p.parse(nullptr));
}

// getPropertyInt reads a leading number and ignores what follows (12abc gives 12). No digits, a
// missing or null key and a number beyond int all give -1, so a caller can't tell these from a
// stored -1. getPropertyBool accepts the whole word true in any case of letters; 1 and yes are
// false.
TEST(PropertyGetters, TypedValues) {
  cProperty p;
  ASSERT_TRUE(p.parse(
      "two = 2\nminus = -3\nplus = +4\nlead = 12abc\nword = abc\nhuge = 99999999999\nempty =\n"
      "t1 = true\nt2 = TRUE\nt3 = tRuE\nf1 = 1\nf2 = yes\nf3 = true1\n"));
  EXPECT_EQ(p.getPropertyInt("two"), 2);
  EXPECT_EQ(p.getPropertyInt("minus"), -3);
  EXPECT_EQ(p.getPropertyInt("plus"), 4);
  EXPECT_EQ(p.getPropertyInt("lead"), 12);
  EXPECT_EQ(p.getPropertyInt("word"), -1);
  EXPECT_EQ(p.getPropertyInt("huge"), -1);
  EXPECT_EQ(p.getPropertyInt("empty"), -1);
  EXPECT_EQ(p.getPropertyInt("absent"), -1);
  EXPECT_EQ(p.getPropertyInt(nullptr), -1);

  for (const char* k : {"t1", "t2", "t3"}) EXPECT_TRUE(p.getPropertyBool(k)) << k;
  for (const char* k : {"f1", "f2", "f3", "absent", "empty"})
    EXPECT_FALSE(p.getPropertyBool(k)) << k;

  EXPECT_EQ(p.getProperty("two"), "2");
  EXPECT_EQ(p.getProperty("absent"), "");
  EXPECT_EQ(p.getProperty(""), "");
  // getProperty answers "" for an absent key, which is also what an empty value looks like;
  // hasProperty tells the two apart.
  EXPECT_TRUE(p.hasProperty("empty"));
  EXPECT_FALSE(p.hasProperty("absent"));
  EXPECT_FALSE(p.hasProperty(""));
  EXPECT_FALSE(p.hasProperty(nullptr));
}

// Spaces inside the text stay, and text made only of trimmed bytes becomes "". The last line ends
// in 0x8d, part of a UTF-8 character, which must not be taken for a control byte.
TEST(PropertyTrim, SpacesAndControlBytesAtBothEnds) {
  EXPECT_EQ(cProperty::trim(" \t\r\x7f a b \r\n"), "a b");
  EXPECT_EQ(cProperty::trim(" \x01 "), "");
  EXPECT_EQ(cProperty::trim("\xe5\x90\x8d "), "\xe5\x90\x8d");
}

TEST(PropertyLoad, LoadsOnceAndKeepsTheFirstFile) {
  TempDir dir;
  coretest::writeFile(dir / "first.properties", "PFX.file = first.p12\n");
  coretest::writeFile(dir / "second.properties", "PFX.file = second.p12\n");
  cProperty p;
  EXPECT_FALSE(p.loadFromFile((dir / "missing").c_str()));
  EXPECT_FALSE(p.loadFromFile(""));
  EXPECT_FALSE(p.loadFromFile(nullptr));
  EXPECT_FALSE(p.isLoaded());
  ASSERT_TRUE(p.loadFromFile((dir / "first.properties").c_str()));
  // Once loaded, a further call returns true without taking over the new file, so true doesn't
  // mean that this path was read.
  EXPECT_TRUE(p.loadFromFile((dir / "second.properties").c_str()));
  EXPECT_EQ(p.getProperty("PFX.file"), "first.p12");
}

// A loaded table answers true for a further path, as the test above shows, so the second false
// also proves that the first failure left the table unloaded.
TEST(PropertyLoad, FileWithoutPropertiesDoesNotLoad) {
  TempDir dir;
  coretest::writeFile(dir / "comments", "# only\n\n; comments\n");
  coretest::writeFile(dir / "empty", "");
  coretest::writeFile(dir / "good", "k = v\n");
  cProperty p;
  EXPECT_FALSE(p.loadFromFile((dir / "comments").c_str()));
  EXPECT_FALSE(p.loadFromFile((dir / "empty").c_str()));
  EXPECT_TRUE(p.loadFromFile((dir / "good").c_str())) << "a failed load may be followed by another";
}

TEST(PropertyLoad, RelativePathFromTheWorkingFolder) {
  TempDir dir;
  coretest::writeFile(dir / "p7Sign.properties", "k = v\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  cProperty p;
  // The result is held in a variable and checked only after the old folder is restored: the
  // working folder belongs to the whole process, and TempDir is about to delete this one.
  bool ok = p.loadFromFile("p7Sign.properties");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(ok);
  // getcwd reports a path with symbolic links resolved, so the expected folder is resolved too, in
  // case /tmp is a link. By now the process has left that folder, so getWorkingDir must give the
  // one noted during the load.
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(p.getWorkingDir(), real);
}

// ---- what the reader logs (child processes, fresh process-wide logger) ----

void scenarioReadAtDebug() {
  // Set before the load, or the DEBUG lines written while parsing would be missing. No log file is
  // named, so the lines end up on standard output, where the parent reads them.
  _logger.setLogLevel("DEBUG");
  cProperty p;
  p.loadFromFile(coretest::env("PKICORE_PROPS").c_str());
  // Four secret keys, and PFX.file as the counterpart whose value may be logged.
  for (const char* k : {"PSWD.license", "PSWD.authKey", "PFX.pswd", "PFX.pswdB64", "PFX.file"}) {
    p.hasProperty(k);
    p.getProperty(k);
    p.getPropertyInt(k);
    p.getPropertyBool(k);
  }
}
// The name must equal the one given to runChild; if no scenario matches, the child goes on into
// main.
coretest::ChildScenario readAtDebug("property-debug", scenarioReadAtDebug);

// Seven properties but five distinct keys, since PFX.pswd and PFX.file come twice; hence the size
// of 5 expected in the log.
const char kSecretsFile[] =
    "# properties with every secret key\n"
    "PSWD.license = 00112233445566778899AABBCCDDEEFFSECRETLICENSEVALUE\n"
    "PSWD.authKey = AUTH-SECRET-KEY-VALUE-42\n"
    "PFX.pswd = clearPasswordValue!\n"
    "PFX.pswd = clearPasswordValue2!\n"
    "PFX.pswdB64 = QmViDFU4C5MelbX6KqFyjIG=\n"
    "PFX.file = first.p12\n"
    "PFX.file = second.p12\n";

TEST(PropertyLog, SecretValuesNeverReachTheLog) {
  TempDir dir;
  coretest::writeFile(dir / "secrets.properties", kSecretsFile);
  coretest::ChildResult r =
      coretest::runChild("property-debug", {{"PKICORE_PROPS", dir / "secrets.properties"}});
  ASSERT_EQ(r.exitCode, 0);
  const std::string& out = r.out;
  // Fragments rather than full values, so a partly printed secret is caught too.
  // "clearPasswordValue" begins both password lines and so also covers the value that was
  // replaced.
  for (const char* secret :
       {"SECRETLICENSEVALUE", "00112233445566778899", "AUTH-SECRET-KEY-VALUE-42",
        "clearPasswordValue", "QmViDFU4C5MelbX6KqFyjIG"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked:\n" << out;
  }
  // The line end directly after the key shows that the line was written and that no value follows
  // it.
  for (const char* key : {"PSWD.license", "PSWD.authKey", "PFX.pswd", "PFX.pswdB64"}) {
    EXPECT_NE(out.find(std::string(" DEBUG Insert MAP Name = ") + key + "\r\n"), std::string::npos)
        << key;
    EXPECT_NE(out.find(std::string(" DEBUG cProperty::getProperty() : ") + key + "\r\n"),
              std::string::npos)
        << key;
    EXPECT_NE(out.find(std::string(" DEBUG cProperty::getPropertyInt() : ") + key + "\r\n"),
              std::string::npos)
        << key;
  }
  // Other keys are logged with their values.
  EXPECT_NE(out.find(" DEBUG Insert MAP Value = second.p12\r\n"), std::string::npos);
  EXPECT_NE(out.find(" DEBUG cProperty::getProperty() : PFX.file = second.p12\r\n"),
            std::string::npos);
  // "second.p12" has no leading digits, so the getter's answer is -1, logged in hexadecimal and
  // decimal.
  EXPECT_NE(out.find(" DEBUG cProperty::getPropertyInt() : PFX.file = 0xFFFFFFFF(-1)\r\n"),
            std::string::npos);
  // Shares its prefix with the getProperty line above; the value false marks it as the answer of
  // getPropertyBool.
  EXPECT_NE(out.find(" DEBUG cProperty::getProperty() : PFX.file = false\r\n"), std::string::npos);
  // Duplicates are named once each, by key.
  EXPECT_NE(out.find("  WARN Erase duplicate MAP Name = PFX.file\r\n"), std::string::npos);
  EXPECT_NE(out.find("  WARN Erase duplicate MAP Name = PFX.pswd\r\n"), std::string::npos);
  EXPECT_NE(out.find(" PARAM propertyFile = " + (dir / "secrets.properties") + "\r\n"),
            std::string::npos);
  EXPECT_NE(out.find(" DEBUG properties.size() = 0x00000005(5)\r\n"), std::string::npos);
  EXPECT_NE(out.find(" DEBUG end cProperty::loadFromFile() return = true\r\n"), std::string::npos);
  EXPECT_NE(out.find(" PARAM name = PSWD.license\r\n"), std::string::npos);
  EXPECT_NE(out.find(" DEBUG cProperty::hasProperty() = PFX.pswd\r\n"), std::string::npos);
}

void scenarioNameLogFile() {
  cProperty p;
  // The last two arguments are keys, not paths: the load looks up the log folder and file name
  // under them.
  bool ok = p.loadFromFile(coretest::env("PKICORE_PROPS").c_str(), "LOG.path", "LOG.file");
  _logger.logLevel("INFO", "loaded", ok);
}
coretest::ChildScenario nameLogFile("property-logfile", scenarioNameLogFile);

TEST(PropertyLog, SecondFormNamesTheLogFile) {
  TempDir dir;
  // Only the properties file is created here; the logs folder doesn't exist when the child starts.
  coretest::writeFile(dir / "p.properties",
                      "LOG.path = " + (dir / "logs") + "\nLOG.file = ca.log\n");
  coretest::ChildResult r =
      coretest::runChild("property-logfile", {{"PKICORE_PROPS", dir / "p.properties"}});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "") << "every held line went to the file";
  const std::string text = coretest::readLogFiles(dir / "logs");
  EXPECT_NE(text.find(" PARAM propertyFile = "), std::string::npos) << text;
  EXPECT_NE(text.find("  INFO loaded = true\r\n"), std::string::npos) << text;
  // The propertyFile line was logged before the file's name was known, yet must come first. The
  // two checks above are needed, as a missing INFO line would give npos, the largest value, and
  // pass here.
  EXPECT_LT(text.find(" PARAM propertyFile = "), text.find("  INFO loaded = true\r\n"));
}

}  // namespace
