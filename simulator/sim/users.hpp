#pragma once

// The device's users and their rights, and the checking of HTTP Basic credentials against them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::sim {

enum class Rights { read_only, read_write };

struct User {
  std::string name;
  std::string password;
  Rights rights = Rights::read_only;

  friend bool operator==(const User&, const User&) = default;
};

/// The user that answers when none is configured.
[[nodiscard]] User default_user();

/// Reads "NAME:PASSWORD:rw" or "NAME:PASSWORD:ro". The name ends at the first colon and the
/// rights follow the last one, so a password may hold colons; name and password may be empty.
/// Throws UsageError, whose message never repeats the text (it holds a password).
[[nodiscard]] User parse_user(std::string_view text);

/// Reads a users file: one NAME:PASSWORD:rw|ro per line; blank lines and lines whose first
/// non-blank character is # are skipped, and so is a UTF-8 byte order mark at the start.
/// Throws SetupError naming the file (and line), and UsageError for a file without users.
[[nodiscard]] std::vector<User> read_users_file(const std::filesystem::path& file);

/// The name and password of an "Authorization: Basic ..." header value.
struct BasicCredentials {
  std::string name;
  std::string password;
};

/// Decodes a Basic credentials header value; absent when it is missing or malformed.
[[nodiscard]] std::optional<BasicCredentials> parse_basic_authorization(std::string_view header);

/// Compares two secrets in a time that doesn't depend on where they differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

enum class AuthStatus { missing, refused, granted };

struct AuthResult {
  AuthStatus status = AuthStatus::missing;
  std::optional<std::string> name;  ///< the name presented, when credentials came
  Rights rights = Rights::read_only;
};

class UserTable {
 public:
  /// Throws SetupError when a name is given twice; with no users, holds default_user().
  explicit UserTable(std::vector<User> users);

  /// Checks an Authorization header value (empty when the request had none).
  [[nodiscard]] AuthResult authenticate(std::string_view authorization) const;

  [[nodiscard]] const std::vector<User>& users() const { return users_; }

 private:
  std::vector<User> users_;
};

}  // namespace kavlo::sim
