#pragma once

// The standard output as the tool writes it: buffered, and keeping the first write failure, so
// that a result that never reached its file (a full disk, a closed descriptor) is reported at the
// end of the run instead of passing for success.

#include <array>
#include <streambuf>

namespace kavlo::cli {

/// A stream buffer that writes to a file descriptor it does not own. After a failed write it
/// keeps the failure's errno, drops what is buffered and accepts nothing more (the stream then
/// goes bad). A descriptor that is not open when the buffer is made fails with EBADF at the first
/// write of anything, whatever the process opens under its number meanwhile.
class OutputFile : public std::streambuf {
 public:
  explicit OutputFile(int fd);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override;  ///< writes what is still buffered; a failure then goes unreported

  /// The errno of the first failed write, or 0 while every write succeeded.
  [[nodiscard]] int error() const noexcept { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  bool write_buffer();
  bool write_all(const char* data, std::size_t size);

  int fd_;
  bool closed_;
  int error_ = 0;
  std::array<char, 8192> buffer_;  // not zeroed: nothing is read from it before it is written
};

}  // namespace kavlo::cli
