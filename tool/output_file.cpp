#include "tool/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavlo::cli {

// A closed descriptor is noticed now: the run may later open a connection or a file that gets its
// number, and output written there would be lost, or sent to the device.
OutputFile::OutputFile(int fd) : fd_(fd), closed_(::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

OutputFile::~OutputFile() {
  write_buffer();
}

bool OutputFile::write_all(const char* data, std::size_t size) {
  if (error_ != 0) {
    return false;
  }
  if (size > 0 && closed_) {
    error_ = EBADF;
    return false;
  }
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool OutputFile::write_buffer() {
  const bool written = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  // After a failure nothing more is taken: an empty put area sends every character to overflow.
  if (written) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  } else {
    setp(buffer_.data(), buffer_.data());
  }
  return written;
}

OutputFile::int_type OutputFile::overflow(int_type ch) {
  if (!write_buffer()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize OutputFile::xsputn(const char* text, std::streamsize count) {
  if (error_ != 0) {
    return 0;
  }
  if (count <= epptr() - pptr()) {
    traits_type::copy(pptr(), text, static_cast<std::size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  // Too long for what is left of the buffer: out with the buffer, then the text joins the empty
  // buffer, or goes out itself when longer than that.
  if (!write_buffer()) {
    return 0;
  }
  if (count < epptr() - pptr()) {
    traits_type::copy(pptr(), text, static_cast<std::size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  return write_all(text, static_cast<std::size_t>(count)) ? count : 0;
}

int OutputFile::sync() {
  return write_buffer() ? 0 : -1;
}

}  // namespace kavlo::cli
