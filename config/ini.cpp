#include "config/ini.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <kavlo/escape.hpp>
#include <kavlo/redact.hpp>

namespace kavlo::config {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the file

// The one-word kind of an operating-system failure, named as Python names its OSError kinds
// so that users of other tools recognise them.
std::string errno_kind(int error) {
  switch (error) {
    case ENOENT:
      return "FileNotFoundError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    default:
      return "OSError";
  }
}

[[noreturn]] void throw_file_error(int error, const std::string& path) {
  throw IniFileError(errno_kind(error), path + ": " + std::strerror(error));
}

// What a read asks for at least: a file that reports no length (a pipe) is read in such pieces.
constexpr std::size_t min_read = 4096;

// A file opened for reading; closed when the owner goes.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      throw_file_error(errno, path);
    }
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ReadOnlyFile(ReadOnlyFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~ReadOnlyFile() {
    if (fd_ >= 0) {
      // Nothing was written, so a failing close loses nothing.
      static_cast<void>(::close(fd_));
    }
  }

  // The whole content. open() accepts a directory; it must fail as one, not later as something
  // else.
  [[nodiscard]] std::string read_all() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
      throw_file_error(errno, path_);
    }
    if (S_ISDIR(status.st_mode)) {
      throw_file_error(EISDIR, path_);
    }
    // Straight into the string, sized from the file's length and grown for one that grows or
    // has no length (a pipe): a buffer on the stack had the compiler probe each of its pages,
    // and a run paid a page fault for each.
    std::string content(std::max(static_cast<std::size_t>(status.st_size) + 1, min_read), '\0');
    std::size_t size = 0;
    for (;;) {
      if (size == content.size()) {
        content.resize(2 * content.size());
      }
      const ssize_t count = ::read(fd_, content.data() + size, content.size() - size);
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw_file_error(errno, path_);
      }
      if (count == 0) {
        content.resize(size);
        return content;
      }
      size += static_cast<std::size_t>(count);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Characters

// The byte length of the UTF-8 character that starts with `lead` (the text is valid UTF-8).
std::size_t char_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead < 0xE0) {
    return 2;
  }
  if (lead < 0xF0) {
    return 3;
  }
  return 4;
}

unsigned char byte_at(std::string_view text, std::size_t position) {
  return static_cast<unsigned char>(text[position]);
}

// The byte length of the white-space character at `position`, or 0 when there is none. Besides
// ASCII blanks and controls this covers the Unicode spaces that editors insert, so that a line
// indented with them still reads as indented.
std::size_t space_length(std::string_view text, std::size_t position) {
  const unsigned char first = byte_at(text, position);
  if ((first >= 0x09 && first <= 0x0D) || (first >= 0x1C && first <= 0x20)) {
    return 1;
  }
  const std::string_view rest = text.substr(position);
  if (first == 0xC2 && rest.size() >= 2) {
    const unsigned char second = byte_at(rest, 1);
    return (second == 0x85 || second == 0xA0) ? 2 : 0;
  }
  if (rest.size() >= 3 && (first == 0xE1 || first == 0xE2 || first == 0xE3)) {
    const unsigned second = byte_at(rest, 1);
    const unsigned third = byte_at(rest, 2);
    const unsigned code = ((first & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
    const bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
                       code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

struct Indented {
  std::size_t indent = 0;  // white-space characters before the text
  std::string_view text;   // without surrounding white space
};

Indented split_indent(std::string_view line) {
  Indented result;
  std::size_t position = 0;
  while (position < line.size()) {
    const std::size_t length = space_length(line, position);
    if (length == 0) {
      break;
    }
    position += length;
    ++result.indent;
  }
  const std::size_t begin = position;
  std::size_t end = begin;
  while (position < line.size()) {
    const std::size_t length = space_length(line, position);
    if (length != 0) {
      position += length;
    } else {
      position += char_length(byte_at(line, position));
      end = position;
    }
  }
  result.text = line.substr(begin, end - begin);
  return result;
}

std::string_view trim(std::string_view text) {
  return split_indent(text).text;
}

// A name from the file as messages show it, its control characters escaped.
std::string quoted(std::string_view text) {
  return quoted_text(text);
}

// A section's name as messages show it: a host section may be named with a URL's user info.
std::string quoted_section(std::string_view name) {
  return quoted_text(redact_url(name));
}

// ---------------------------------------------------------------------------------------------
// Parsing

// Reads one text into a store, line by line; the state is the current section and key.
class Parser {
 public:
  using Section = std::map<std::string, std::string>;

  Parser(Section& defaults, std::map<std::string, Section>& sections, std::string_view source)
      : defaults_(defaults), sections_(sections), source_(source) {}

  void parse(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
      // Lines end with "\n", "\r\n" or "\r".
      std::size_t end = text.find_first_of("\r\n", start);
      std::size_t next = end;
      if (end == std::string_view::npos) {
        end = next = text.size();
      } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
        next = end + 2;
      } else {
        next = end + 1;
      }
      ++line_number_;
      line(text.substr(start, end - start));
      start = next;
    }
    if (first_bad_line_ != 0) {
      throw IniFormatError("ParsingError",
                           where(first_bad_line_) + "neither a section, a key nor a comment");
    }
  }

 private:
  [[nodiscard]] std::string where(std::size_t line_number) const {
    return std::string(source_) + ": line " + std::to_string(line_number) + ": ";
  }

  void line(std::string_view raw) {
    const Indented line = split_indent(raw);
    if (line.text.starts_with('#') || line.text.starts_with(';')) {
      return;
    }
    if (line.text.empty()) {
      // Kept inside a multi-line value, dropped at its end.
      if (value_ != nullptr) {
        ++pending_blank_lines_;
      }
      return;
    }
    if (value_ != nullptr && line.indent > key_indent_) {
      value_->append(pending_blank_lines_ + 1, '\n');
      value_->append(line.text);
      pending_blank_lines_ = 0;
      return;
    }
    key_indent_ = line.indent;
    if (line.text.starts_with('[')) {
      // The name runs to the last "]", as the common INI readers take it, so that the host
      // section of an IPv6 device, "[[::1]:8080]", is named "[::1]:8080".
      const auto close = line.text.rfind(']');
      if (close != std::string_view::npos && close >= 2) {
        value_ = nullptr;
        open_section(std::string(line.text.substr(1, close - 1)));
        return;
      }
    }
    if (section_ == nullptr) {
      throw IniFormatError("MissingSectionHeaderError",
                           where(line_number_) + "a key before the first section");
    }
    key_line(line.text);
  }

  void open_section(std::string name) {
    if (name == IniStore::default_section) {
      section_ = &defaults_;
    } else {
      if (added_keys_.contains(name)) {
        throw IniFormatError("DuplicateSectionError", where(line_number_) + "section " +
                                                          quoted_section(name) + " already exists");
      }
      section_ = &sections_[name];
    }
    section_keys_ = &added_keys_[name];
    section_name_ = std::move(name);
  }

  void key_line(std::string_view text) {
    const auto separator = text.find_first_of("=:");
    if (separator == std::string_view::npos) {
      // Reported once the whole file is read; the current value stays open for indented lines.
      note_bad_line();
      return;
    }
    const std::string key = fold_key(trim(text.substr(0, separator)));
    if (!section_keys_->insert(key).second) {
      throw IniFormatError("DuplicateOptionError", where(line_number_) + "key " + quoted(key) +
                                                       " already set in section " +
                                                       quoted_section(section_name_));
    }
    if (key.empty()) {
      // A value without a key: reported at the end, and nothing continues it.
      note_bad_line();
      value_ = nullptr;
      return;
    }
    std::string& value = (*section_)[key];
    value = trim(text.substr(separator + 1));
    value_ = &value;
    pending_blank_lines_ = 0;
  }

  void note_bad_line() {
    if (first_bad_line_ == 0) {
      first_bad_line_ = line_number_;
    }
  }

  Section& defaults_;
  std::map<std::string, Section>& sections_;
  std::string_view source_;

  // Sections opened by this text, with the keys each has set: a section or key may come once.
  std::map<std::string, std::set<std::string>> added_keys_;

  std::size_t line_number_ = 0;
  std::size_t first_bad_line_ = 0;
  Section* section_ = nullptr;
  std::string section_name_;
  std::set<std::string>* section_keys_ = nullptr;
  std::string* value_ = nullptr;  // the value that indented lines continue
  std::size_t key_indent_ = 0;    // the indentation of the line that began it
  std::size_t pending_blank_lines_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string fold_key(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded;
}

void check_utf8(std::string_view bytes, std::string_view source) {
  std::size_t position = 0;
  const auto fail = [&](std::size_t offset) {
    static constexpr char hex[] = "0123456789abcdef";
    const unsigned char bad = byte_at(bytes, offset);
    throw IniEncodingError(std::string(source) + ": not valid UTF-8: byte 0x" + hex[bad >> 4] +
                           hex[bad & 0x0F] + " at offset " + std::to_string(offset));
  };
  while (position < bytes.size()) {
    const unsigned char lead = byte_at(bytes, position);
    if (lead < 0x80) {
      ++position;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, narrowed where needed
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
      high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
      high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
    } else {
      fail(position);
    }
    for (std::size_t i = 1; i < length; ++i) {
      if (position + i >= bytes.size()) {
        fail(position);
      }
      const unsigned char next = byte_at(bytes, position + i);
      if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
        // The character is broken at its start.
        fail(position);
      }
    }
    position += length;
  }
}

IniStore::IniStore(const std::vector<std::pair<std::string, std::string>>& defaults) {
  for (const auto& [key, value] : defaults) {
    defaults_[fold_key(key)] = value;
  }
}

void IniStore::read_file(const std::string& path) {
  read_text(ReadOnlyFile(path).read_all(), path);
}

void IniStore::read_text(std::string_view text, std::string_view source) {
  check_utf8(text, source);
  Parser(defaults_, sections_, source).parse(text);
}

std::vector<std::string> IniStore::section_names() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& entry : sections_) {
    names.push_back(entry.first);
  }
  return names;
}

bool IniStore::has_section(std::string_view section) const {
  return find_section(section) != nullptr;
}

bool IniStore::has_option(std::string_view section, std::string_view key) const {
  const Section* found = find_section(section);
  return found != nullptr && find_raw(*found, fold_key(key)) != nullptr;
}

bool IniStore::sets_option(std::string_view section, std::string_view key) const {
  const auto found = sections_.find(std::string(section));
  return found != sections_.end() && found->second.contains(fold_key(key));
}

std::string IniStore::get(std::string_view section_name, std::string_view key_text) const {
  const Section* section = find_section(section_name);
  if (section == nullptr) {
    throw IniLookupError("No section: " + quoted_section(section_name));
  }
  const std::string key = fold_key(key_text);
  const std::string* raw = find_raw(*section, key);
  if (raw == nullptr) {
    throw IniLookupError("No option " + quoted(key) +
                         " in section: " + quoted_section(section_name));
  }
  std::string value;
  std::size_t references = 0;
  resolve(*section, section_name, key, *raw, 1, value, references);
  return value;
}

const IniStore::Section* IniStore::find_section(std::string_view section) const {
  if (section == default_section) {
    return &defaults_;
  }
  const auto found = sections_.find(std::string(section));
  return found == sections_.end() ? nullptr : &found->second;
}

const std::string* IniStore::find_raw(const Section& section, const std::string& key) const {
  if (const auto found = section.find(key); found != section.end()) {
    return &found->second;
  }
  if (const auto found = defaults_.find(key); found != defaults_.end()) {
    return &found->second;
  }
  return nullptr;
}

// Appends `raw` to `out` with its references replaced. Every value on the way that holds a "%"
// counts one level, so a chain of references (or a cycle) ends after max_reference_depth. Ten
// levels of values that each name the next many times would still expand exponentially, in
// length or, with empty values, in time: before each reference is followed, the characters
// written, the referenced value and the references followed over the whole lookup
// (`references`) together must stay within max_expansion.
// Messages name keys and sections but never values, which may be passwords.
void IniStore::resolve(const Section& section, std::string_view section_name,
                       const std::string& key, std::string_view raw, int depth, std::string& out,
                       std::size_t& references) const {
  // Built only for a message: a lookup may follow many references.
  const auto place = [&] {
    return "option " + quoted(key) + " in section " + quoted_section(section_name);
  };
  if (depth > max_reference_depth) {
    throw IniLookupError("Recursion limit exceeded in value substitution: " + place() +
                         " contains an interpolation key which cannot be substituted in " +
                         std::to_string(max_reference_depth) + " steps");
  }
  std::size_t position = 0;
  while (position < raw.size()) {
    const auto percent = raw.find('%', position);
    if (percent == std::string_view::npos) {
      out.append(raw.substr(position));
      return;
    }
    out.append(raw.substr(position, percent - position));
    const std::string_view rest = raw.substr(percent + 1);
    if (rest.starts_with('%')) {
      out.push_back('%');
      position = percent + 2;
    } else if (rest.starts_with('(')) {
      const auto close = rest.find(')');
      if (close == std::string_view::npos || close == 1 || rest.substr(close + 1, 1) != "s") {
        throw IniLookupError("Bad interpolation variable reference in " + place() +
                             ": a reference has the form %(name)s");
      }
      const std::string name = fold_key(rest.substr(1, close - 1));
      const std::string* value = find_raw(section, name);
      if (value == nullptr) {
        throw IniLookupError("Bad value substitution: " + place() +
                             " contains an interpolation key " + quoted(name) +
                             " which is not a valid option name");
      }
      if (out.size() + value->size() + ++references > max_expansion) {
        throw IniLookupError("Value substitution too large: " + place() + " expands to more than " +
                             std::to_string(max_expansion) + " characters and references");
      }
      if (value->find('%') != std::string::npos) {
        resolve(section, section_name, name, *value, depth + 1, out, references);
      } else {
        out.append(*value);
      }
      position = percent + 1 + close + 2;
    } else {
      throw IniLookupError("Bad interpolation syntax in " + place() +
                           ": '%' must be followed by '%' or '('");
    }
  }
}

}  // namespace kavlo::config
