// File buffer: load, save, delete, folders and digests.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "cFile.h"
#include "coretest.h"

namespace {

using coretest::TempDir;

TEST(FileBuffer, SaveLoadDelete) {
  TempDir dir;
  const std::string path = dir / "data.bin";
  // The length 5 is given twice because the second byte is NUL: a, NUL, b, CR, LF must all
  // survive, where a C-string read would stop after one byte.
  cFile f(std::string("a\0b\r\n", 5).data(), 5);
  ASSERT_TRUE(f.saveToFile(path.c_str()));
  EXPECT_TRUE(cFile::checkFileExist(path.c_str()));

  cFile g;
  ASSERT_TRUE(g.loadFromFile(path.c_str()));
  EXPECT_TRUE(g == f);

  EXPECT_TRUE(cFile::deleteFile(path.c_str()));
  EXPECT_FALSE(cFile::checkFileExist(path.c_str()));
  EXPECT_FALSE(cFile::deleteFile(path.c_str()));
  EXPECT_FALSE(cFile::deleteFile(""));
}

TEST(FileBuffer, LoadMissingAndEmpty) {
  TempDir dir;
  cFile f("x", 1);
  EXPECT_FALSE(f.loadFromFile((dir / "missing").c_str()));
  // The failed load also drops the old content: len goes from 1 to 0.
  EXPECT_EQ(f.len, 0);
  EXPECT_FALSE(f.loadFromFile(""));
  EXPECT_FALSE(f.loadFromFile(nullptr));

  coretest::writeFile(dir / "empty", "");
  // An existing file of zero bytes loads successfully, so only the return value tells it from a
  // missing one.
  EXPECT_TRUE(f.loadFromFile((dir / "empty").c_str()));
  EXPECT_EQ(f.len, 0);
  EXPECT_EQ(f.data, nullptr);
  EXPECT_FALSE(cFile::checkFileExist(""));
}

TEST(FileBuffer, SaveNeedsBytesAndPath) {
  TempDir dir;
  cFile empty;
  EXPECT_FALSE(empty.saveToFile((dir / "x").c_str()));
  cFile f("x", 1);
  EXPECT_FALSE(f.saveToFile(""));
  EXPECT_FALSE(f.saveToFile((dir / "no/such/folder/x").c_str()));
  // Saving truncates an existing file.
  coretest::writeFile(dir / "t", "longer text");
  // Without truncation the 11 old bytes would read back as "xonger text".
  ASSERT_TRUE(f.saveToFile((dir / "t").c_str()));
  EXPECT_EQ(coretest::readFile(dir / "t"), "x");
}

TEST(FileBuffer, CreateFolderMakesEachLevel) {
  TempDir dir;
  const std::string path = dir / "one/two";
  ASSERT_TRUE(cFile::createFolder(path.c_str(), 0755));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(cFile::createFolder(path.c_str(), 0755)) << "existing folders are fine";
  EXPECT_TRUE(cFile::createFolder((path + "/").c_str(), 0755));
  // An empty path counts as success here, while load, save and delete refuse one.
  EXPECT_TRUE(cFile::createFolder("", 0755));

  // A file in the way is not a folder.
  coretest::writeFile(dir / "plain", "x");
  EXPECT_FALSE(cFile::createFolder((dir / "plain/sub").c_str(), 0755));
  // The path exists but is a plain file, so existence alone must not pass for success.
  EXPECT_FALSE(cFile::createFolder((dir / "plain").c_str(), 0755));
}

TEST(FileBuffer, CreateFolderRelativePath) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Results are kept in variables and checked after the return to the old folder: a failed ASSERT
  // here would leave the test early, with later tests still running inside the temporary folder.
  bool ok = cFile::createFolder("logs/daily", 0755);
  bool first = coretest::fileExists("logs");
  bool second = coretest::fileExists("logs/daily");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

struct DigestCase {
  const char* name;
  std::string bytes;
  const char* sha1;
  const char* sha256;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DigestCase.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << (c.sha1 ? c.sha1 : "null"); }

class Digest : public ::testing::TestWithParam<DigestCase> {};

// Hex digits are compared as upper case, and an empty buffer must give empty strings, not the
// digest of zero bytes.
TEST_P(Digest, UpperCaseHex) {
  const DigestCase& c = GetParam();
  cFile f(c.bytes.data(), static_cast<int>(c.bytes.size()));
  EXPECT_EQ(f.getSHA1(), c.sha1);
  EXPECT_EQ(f.getSHA256(), c.sha256);
}

// The generator turns each name into a test suffix, as in Cases/Digest.UpperCaseHex/Abc, so names
// must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Digest,
    ::testing::Values(
        DigestCase{"Abc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D",
                   "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        DigestCase{"Empty", "", "", ""}),
    [](const ::testing::TestParamInfo<DigestCase>& i) { return std::string(i.param.name); });

}  // namespace
