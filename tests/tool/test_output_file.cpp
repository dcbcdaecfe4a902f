/*
 * Checks that OutputFile, the stream buffer under a std::ostream that writes to a raw descriptor,
 * keeps text until a flush or a full buffer, and that a failed write makes the stream bad and
 * keeps the errno value in error(). Descriptor owns each descriptor a test opens and closes it
 * with its scope, and read_file reads back what reached the file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "tool/output_file.hpp"

namespace {

namespace fs = std::filesystem;
using kavlo::cli::OutputFile;

// A descriptor opened for the test and closed with it.
class Descriptor {
 public:
  // O_CLOEXEC keeps the descriptor from child processes, and 0600 applies only when O_CREAT makes
  // the file. A failed open leaves -1, which the tests assert against.
  Descriptor(const char* path, int flags) : fd_(::open(path, flags | O_CLOEXEC, 0600)) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Copies are deleted so that each descriptor is closed by one destructor only.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OutputFile, WritesEverythingAtTheFlushOrWhenTheBufferFills) {
  // The process ID keeps concurrent test runs on one machine from sharing the file.
  const fs::path path = fs::temp_directory_path() / ("kavlo-output-" + std::to_string(::getpid()));
  {
    Descriptor file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(file.fd(), 0);
    OutputFile buffer(file.fd());
    std::ostream out(&buffer);
    const std::string line(100, 'x');
    const std::string big(20000, 'y');  // longer than the buffer: written past it
    out << "first\n";
    EXPECT_EQ(read_file(path), "");
    out << big << line << std::flush;
    EXPECT_EQ(read_file(path), "first\n" + big + line);
    for (int i = 0; i < 200; ++i) {
      out << line << '\n';
    }
    out.flush();
    EXPECT_TRUE(out.good());
    EXPECT_EQ(buffer.error(), 0);
    // 6 bytes for "first\n", 20000 and 100 from the flush above, and 200 lines of 101 bytes make
    // 40306 in all.
    EXPECT_EQ(read_file(path).size(), 6 + big.size() + 100 + 200 * 101);
  }
  fs::remove(path);
}

TEST(OutputFile, AFullDiskFailsTheStreamAndKeepsTheCause) {
  Descriptor full("/dev/full", O_WRONLY);
  ASSERT_GE(full.fd(), 0);
  OutputFile buffer(full.fd());
  std::ostream out(&buffer);
  out << "states\n";
  EXPECT_EQ(buffer.error(), 0);  // nothing written yet
  out.flush();
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(buffer.error(), ENOSPC);
}

TEST(OutputFile, AClosedDescriptorFailsOnlyWhenSomethingIsWritten) {
  // A descriptor number that is not open, and stays unused while the buffer lives.
  int fd = -1;
  {
    Descriptor probe("/dev/null", O_WRONLY);
    fd = probe.fd();
  }
  ASSERT_GE(fd, 0);
  OutputFile buffer(fd);
  std::ostream out(&buffer);
  out.flush();
  EXPECT_TRUE(out.good());
  EXPECT_EQ(buffer.error(), 0);

  // Another file that gets the number meanwhile receives nothing.
  Descriptor later("/dev/full", O_WRONLY);
  // open returns the lowest free number, so /dev/full takes the one just closed.
  ASSERT_EQ(later.fd(), fd);
  out << "x" << std::flush;
  EXPECT_TRUE(out.bad());
  // A write to /dev/full would give ENOSPC, so EBADF shows that the failure comes from the
  // descriptor as it was when the buffer was made, not from the file that now holds its number.
  EXPECT_EQ(buffer.error(), EBADF);
}

}  // namespace
