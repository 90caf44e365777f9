// Files shared by the requests of one loop turn: opened once per turn, never kept past it, and a change on
// disk seen by the first open of the next turn.
#include "web/files/open_file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/loop_turn.hpp"

namespace {

namespace fs = std::filesystem;

// Tells a real open from a shared one: countedOpen raises it and the fixture's constructor sets it
// back to 0, so each test counts from its own start.
int opens = 0;

// Opens a whole path the plain way, counting the opens.
std::expected<web::OpenFile, int> countedOpen(const char* path) {
  // Counted before the open is tried, so a failed open counts as well; the missing-file test needs
  // that to see 1 after three calls.
  ++opens;
  web::OpenFile file;
  file.handle = web::FileHandle(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.handle) return std::unexpected(errno);
  // The error number is copied into the result before the local file is destroyed, so closing its
  // handle can't change what is reported.
  if (::fstat(file.handle.get(), &file.st) != 0) return std::unexpected(errno);
  return file;
}

// F_GETFD fails on a number that is not open. The check goes by number alone, so it only means
// something while no later open has taken the same number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class OpenFileCache : public ::testing::Test {
 protected:
  OpenFileCache() {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests of one process use the same name in turn, each removing it at its end.
    dir_ = fs::temp_directory_path() / ("open_file_cache_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    opens = 0;
  }
  ~OpenFileCache() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content can be read once the path is returned. Truncating keeps the same file, so a
    // descriptor opened earlier sees the new bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  static std::string contentOf(const web::OpenFile& file) {
    // The first star takes the value out of the result, the second follows the shared pointer to
    // the text. A failed read becomes text such as "error 21", so a comparison fails with the
    // number in view.
    auto content = web::readSmallFile(file);
    return content ? **content : "error " + std::to_string(content.error());
  }

  fs::path dir_;
};

TEST_F(OpenFileCache, OutsideATurnEveryOpenIsTheCallersOwn) {
  std::string path = write("a.txt", "alpha");
  for (int i = 0; i < 3; ++i) {
    auto file = web::openForTurn(path, countedOpen);
    ASSERT_TRUE(file);
    EXPECT_EQ(contentOf(*file), "alpha");
  }
  EXPECT_EQ(opens, 3);
}

TEST_F(OpenFileCache, OneTurnOpensAFileOnceAndClosesItWhenTheLastUserLetsGo) {
  std::string path = write("a.txt", "alpha");
  int fd = -1;
  std::optional<web::OpenFile> outliving;
  {
    // The turn lasts as long as this object, so the closing brace is where the cache lets go of
    // what it kept.
    base::LoopTurn turn;
    auto first = web::openForTurn(path, countedOpen);
    auto second = web::openForTurn(path, countedOpen);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->handle.get(), second->handle.get());
    EXPECT_EQ(contentOf(*first), "alpha");
    EXPECT_EQ(contentOf(*second), "alpha");
    fd = first->handle.get();
    // Moved out of the block so that one user remains after first and the turn itself have gone.
    outliving = std::move(*second);
  }
  EXPECT_EQ(opens, 1);
  // An answer still being sent after the turn keeps the descriptor until it is done.
  ASSERT_TRUE(isOpen(fd));
  char byte = 0;
  EXPECT_EQ(::pread(outliving->handle.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a');
  outliving.reset();
  EXPECT_FALSE(isOpen(fd));
}

TEST_F(OpenFileCache, AChangeOnDiskIsSeenByTheNextTurn) {
  std::string path = write("a.txt", "alpha");
  std::string replacement = write("b.txt", "a longer beta");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string expected;  // the content the next turn sees, or "missing"
  };
  // The steps run in order on one path and build on each other: the rename uses up b.txt, the
  // removal takes away what the rename put there, and the last step starts from no file.
  std::vector<Step> steps = {
      {"rewritten in place, another size", [&] { write("a.txt", "gamma!"); }, "gamma!"},
      {"replaced by a rename", [&] { fs::rename(replacement, path); }, "a longer beta"},
      {"removed", [&] { fs::remove(path); }, "missing"},
      {"made again", [&] { write("a.txt", "delta"); }, "delta"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::string before;
    {
      // This turn opens the file before the change, so there is an old descriptor, or an old
      // failure, that could wrongly be handed on. It must end before the change is made.
      base::LoopTurn turn;
      auto file = web::openForTurn(path, countedOpen);
      before = file ? contentOf(*file) : "missing";
    }
    step.change();
    base::LoopTurn turn;
    auto file = web::openForTurn(path, countedOpen);
    EXPECT_EQ(file ? contentOf(*file) : "missing", step.expected);
    if (file) {
      // The stat has to be new along with the content: after the rename it must say 13, the length
      // of "a longer beta", and not the 6 of "gamma!".
      EXPECT_EQ(static_cast<std::size_t>(file->st.st_size), step.expected.size());
    } else {
      EXPECT_EQ(file.error(), ENOENT);
    }
  }
}

TEST_F(OpenFileCache, AFailureIsRepeatedForTheRestOfTheTurnOnly) {
  std::string path = (dir_ / "missing.txt").string();
  {
    base::LoopTurn turn;
    for (int i = 0; i < 3; ++i) {
      auto file = web::openForTurn(path, countedOpen);
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error(), ENOENT);
    }
  }
  // Three calls, one open: the ENOENT itself was kept. The file is made only after that turn has
  // ended, so the next turn has to try again to find it.
  EXPECT_EQ(opens, 1);
  write("missing.txt", "here now");
  base::LoopTurn turn;
  auto file = web::openForTurn(path, countedOpen);
  ASSERT_TRUE(file);
  EXPECT_EQ(contentOf(*file), "here now");
}

TEST_F(OpenFileCache, DirectoriesAreNotShared) {
  base::LoopTurn turn;
  auto first = web::openForTurn(dir_.string(), countedOpen);
  auto second = web::openForTurn(dir_.string(), countedOpen);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->handle.get(), second->handle.get());
  EXPECT_EQ(opens, 2);
  // Each caller owns its descriptor: giving it away (as a directory listing does) leaves the other's open.
  int given = first->handle.release();
  EXPECT_TRUE(isOpen(second->handle.get()));
  ::close(given);
}

TEST_F(OpenFileCache, ASharedHandleGivesAwayADuplicate) {
  std::string path = write("a.txt", "alpha");
  base::LoopTurn turn;
  auto first = web::openForTurn(path, countedOpen);
  auto second = web::openForTurn(path, countedOpen);
  ASSERT_TRUE(first && second);
  // The other user still reads through the shared descriptor, so release hands out a different
  // number, which the caller must close itself.
  int given = first->handle.release();
  ASSERT_GE(given, 0);
  EXPECT_NE(given, second->handle.get());
  EXPECT_TRUE(isOpen(second->handle.get()));
  ::close(given);
  EXPECT_EQ(contentOf(*second), "alpha");
}

TEST_F(OpenFileCache, ManyNamesInOneTurnAreStillServedRightPastWhatIsKept) {
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (int i = 0; i < 100; ++i) {
    std::string number = std::to_string(i);
    contents.push_back(std::string("content ").append(number));
    paths.push_back(write(std::string("f").append(number), contents.back()));
  }
  base::LoopTurn turn;
  // The first round opens all 100 files and the second only those not kept, so 200 opens would
  // mean nothing was shared and 100 that everything was.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto file = web::openForTurn(paths[i], countedOpen);
      ASSERT_TRUE(file);
      EXPECT_EQ(contentOf(*file), contents[i]);
    }
  // Some are kept for the turn, not all of them.
  EXPECT_GT(opens, 100);
  EXPECT_LT(opens, 200);
}

TEST_F(OpenFileCache, ReadsStopAtTheLimitTheEndOrAnError) {
  std::string path = write("a.txt", "alpha beta");
  auto file = countedOpen(path.c_str());
  ASSERT_TRUE(file);
  struct Case {
    std::size_t limit;
    std::string expected;
  };
  // One descriptor serves all four reads and each starts at the first byte, so a read may not
  // depend on where the one before it stopped. The file has 10 bytes: limit 10 ends exactly on its
  // end and 4096 lies past it.
  for (const Case& c : {Case{0, ""}, Case{5, "alpha"}, Case{10, "alpha beta"}, Case{4096, "alpha beta"}}) {
    auto read = web::readUpTo(file->handle.get(), c.limit);
    ASSERT_TRUE(read) << c.limit;
    EXPECT_EQ(*read, c.expected) << c.limit;
  }
  // A limit just over a short string's own room, where the library grows the string by more than asked.
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  auto longer = countedOpen(write("b.txt", forty).c_str());
  ASSERT_TRUE(longer);
  for (std::size_t limit : {16u, 20u, 29u, 31u}) {
    auto read = web::readUpTo(longer->handle.get(), limit);
    ASSERT_TRUE(read) << limit;
    EXPECT_EQ(*read, forty.substr(0, limit)) << limit;
  }
  // A directory opens read-only without an error; it is the read that fails, which makes it a
  // simple way to reach the error path.
  auto dir = countedOpen(dir_.c_str());
  ASSERT_TRUE(dir);
  auto failed = web::readUpTo(dir->handle.get(), 16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EISDIR);
}

TEST_F(OpenFileCache, AFileThatShrankAfterItsStatIsReadAsItIsNow) {
  std::string path = write("a.txt", "alpha beta gamma");
  for (bool inTurn : {false, true}) {
    SCOPED_TRACE(inTurn ? "in a turn" : "outside a turn");
    write("a.txt", "alpha beta gamma");
    // An optional lets one loop body run with and without a turn. It is declared before file, so
    // the turn ends after the caller's handle is gone.
    std::optional<base::LoopTurn> turn;
    if (inTurn) turn.emplace();
    auto file = web::openForTurn(path, countedOpen);
    ASSERT_TRUE(file);
    // The stat was taken at open and still says 16 bytes while 5 are left, so the read has to stop
    // at the file's real end and not fill up to the size in the stat.
    ASSERT_EQ(::truncate(path.c_str(), 5), 0);
    EXPECT_EQ(contentOf(*file), "alpha");
  }
}

TEST_F(OpenFileCache, OneTurnReadsASharedFileOnce) {
  std::string path = write("a.txt", "alpha");
  std::shared_ptr<const std::string> kept;
  {
    base::LoopTurn turn;
    auto first = web::openForTurn(path, countedOpen);
    auto second = web::openForTurn(path, countedOpen);
    ASSERT_TRUE(first && second);
    auto a = web::readSmallFile(*first);
    // This rewrites the same file the shared descriptor points to, so a second real read would
    // bring the new text. Getting "alpha" again shows that there was none.
    write("a.txt", "changed within the turn");
    auto b = web::readSmallFile(*second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());  // one read, shared
    EXPECT_EQ(**a, "alpha");
    kept = *a;
  }
  // The content an answer still holds is never changed; the next turn reads the file anew.
  EXPECT_EQ(*kept, "alpha");
  base::LoopTurn turn;
  auto file = web::openForTurn(path, countedOpen);
  ASSERT_TRUE(file);
  EXPECT_EQ(contentOf(*file), "changed within the turn");
}

}  // namespace
