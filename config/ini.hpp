#pragma once

// The INI reader behind the configuration file: sections, a DEFAULT section that every
// section inherits, case-insensitive keys, multi-line values and %(key)s references that are
// resolved when a value is looked up.

#include <cstddef>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/errors.hpp"

namespace kavlo::config {

/// A file that the operating system refused to open or read. `kind()` is one word naming the
/// failure: FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError or OSError.
class IniFileError : public ConfigError {
 public:
  IniFileError(std::string kind, const std::string& message)
      : ConfigError(message), kind_(std::move(kind)) {}
  [[nodiscard]] const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

/// Text that breaks the file format. `kind()` is one word: MissingSectionHeaderError (a key
/// before the first section), ParsingError (a line that is neither blank, comment, section nor
/// key), DuplicateSectionError or DuplicateOptionError.
class IniFormatError : public ConfigError {
 public:
  IniFormatError(std::string kind, const std::string& message)
      : ConfigError(message), kind_(std::move(kind)) {}
  [[nodiscard]] const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

/// Bytes that are not valid UTF-8. The message names the source and the offset of the first
/// bad byte.
class IniEncodingError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

/// A value that can't be looked up: a missing section or key, a stray "%", a reference to a key
/// that isn't set, references nested more than ten levels deep, or references that expand beyond
/// IniStore::max_expansion.
class IniLookupError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

/// An INI store. Reading adds the sections and keys of a text; lookups resolve references.
class IniStore {
 public:
  /// The name of the section whose keys every section inherits.
  static constexpr std::string_view default_section = "DEFAULT";
  /// How deeply references may nest.
  static constexpr int max_reference_depth = 10;
  /// How far one lookup may expand: the characters of its value and the references it follows.
  static constexpr std::size_t max_expansion = std::size_t{64} * 1024;

  IniStore() = default;
  /// A store whose DEFAULT section starts with `defaults`; a text read later may replace them.
  explicit IniStore(const std::vector<std::pair<std::string, std::string>>& defaults);

  /// Reads the file at `path` (UTF-8). Throws IniFileError when it can't be opened or read,
  /// IniEncodingError for invalid UTF-8 and IniFormatError when its text breaks the format.
  void read_file(const std::string& path);

  /// Reads `text`; `source` names it in messages. Throws IniEncodingError or IniFormatError.
  void read_text(std::string_view text, std::string_view source);

  /// The names of the sections read, DEFAULT aside, in order of their names.
  [[nodiscard]] std::vector<std::string> section_names() const;

  /// Whether the section exists; DEFAULT always does.
  [[nodiscard]] bool has_section(std::string_view section) const;

  /// Whether the section exists and it or DEFAULT sets `key` (compared without case).
  [[nodiscard]] bool has_option(std::string_view section, std::string_view key) const;

  /// Whether the section itself sets `key`, not counting DEFAULT; false for DEFAULT.
  [[nodiscard]] bool sets_option(std::string_view section, std::string_view key) const;

  /// The value of `key` in `section` (or inherited from DEFAULT), with references resolved
  /// through that section. Throws IniLookupError.
  [[nodiscard]] std::string get(std::string_view section, std::string_view key) const;

 private:
  using Section = std::map<std::string, std::string>;

  [[nodiscard]] const Section* find_section(std::string_view section) const;
  [[nodiscard]] const std::string* find_raw(const Section& section, const std::string& key) const;
  void resolve(const Section& section, std::string_view section_name, const std::string& key,
               std::string_view raw, int depth, std::string& out, std::size_t& references) const;

  Section defaults_;
  std::map<std::string, Section> sections_;
};

/// Key names ignore case: they are kept and compared in lower case (ASCII letters).
[[nodiscard]] std::string fold_key(std::string_view key);

/// Throws IniEncodingError when `bytes` are not valid UTF-8 (overlong forms, surrogates and
/// code points beyond U+10FFFF included).
void check_utf8(std::string_view bytes, std::string_view source);

}  // namespace kavlo::config
