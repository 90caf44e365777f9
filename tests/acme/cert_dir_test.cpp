// CERT_DIR's files: written whole with their modes, read within bounds, and set aside rather than lost.

#include "acme/cert_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "acme/limits.hpp"

namespace acme {
namespace {

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
// the result compares directly with the mode constants. If stat fails, the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

class CertDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/acme-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(CertDirTest, WritesWholeFilesWithTheirModesInAFolderKeptToItsOwner) {
  // Neither "state" nor "certs" exists yet, so prepare() has to make both levels.
  CertDir dir(root_ + "/state/certs");
  ASSERT_TRUE(dir.prepare());
  EXPECT_EQ(modeOf(dir.path()), kFolderMode);
  ASSERT_TRUE(dir.write(kCertificateKeyFile, "secret", kKeyMode));
  ASSERT_TRUE(dir.write(kCertificateFile, "public", kPublicMode));
  // Writing a name a second time replaces the contents, as the read below shows.
  ASSERT_TRUE(dir.write(kCertificateFile, "public again", kPublicMode));
  EXPECT_EQ(modeOf(dir.pathOf(kCertificateKeyFile)), kKeyMode);
  EXPECT_EQ(modeOf(dir.pathOf(kCertificateFile)), kPublicMode);
  EXPECT_EQ(dir.read(kCertificateFile).value(), "public again");
  // A missing file is a successful read that holds nothing, not an error.
  EXPECT_EQ(dir.read(kStateFile).value(), std::nullopt);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }
  // The key and the certificate: three writes left two files and no temporary one.
  EXPECT_EQ(files, 2);

  // A folder made too open by someone else is closed again.
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(dir.prepare());
  EXPECT_EQ(modeOf(dir.path()), kFolderMode);
}

TEST_F(CertDirTest, AFileSetAsideIsKeptUnderANewNameAndNoLongerRead) {
  CertDir dir(root_);
  ASSERT_TRUE(dir.write(kStateFile, "{broken", kPublicMode));
  auto moved = dir.setAside(kStateFile);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->starts_with(dir.pathOf(kStateFile) + ".corrupt-"));
  std::ifstream kept(*moved);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{broken");
  EXPECT_EQ(dir.read(kStateFile).value(), std::nullopt);
  EXPECT_TRUE(dir.remove(kStateFile));  // nothing there is no failure
}

TEST_F(CertDirTest, ReadingAndWritingFailWithMessagesThatNameTheFile) {
  CertDir dir(root_);
  {
    // Written past CertDir, one byte over the limit. The inner block closes the stream, so the
    // data is on disk before the read.
    std::ofstream big(dir.pathOf(kCertificateFile));
    big << std::string(kMaxStoredFile + 1, 'x');
  }
  auto tooBig = dir.read(kCertificateFile);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().find(dir.pathOf(kCertificateFile)), std::string::npos);

  // prepare() isn't called, so the folder is missing and the write must fail.
  CertDir missing(root_ + "/not-there");
  auto written = missing.write(kStateFile, "{}", kPublicMode);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find(root_ + "/not-there"), std::string::npos);
}

}  // namespace
}  // namespace acme
