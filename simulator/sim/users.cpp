/*
 * Holds the device's users and checks HTTP Basic credentials against them. Users come from
 * "NAME:PASSWORD:rw|ro" text, one per line of a users file, or the default admin when none is
 * given. UserTable rejects duplicate names, so at most one user can match. authenticate() parses
 * the header, decodes its base64 token and compares both name and password with every user through
 * SHA-256 digests, so the timing does not reveal which field differed.
 */
#include "sim/users.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <set>
#include <utility>

#include "sim/errors.hpp"

namespace kavlo::sim {

namespace {

constexpr std::string_view blanks = " \t";

std::optional<std::string> decode_base64(std::string_view text) {
  auto sextet = [](char c) -> int {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
  };
  // Unpadded lengths are refused: a 12-character token decodes to 9 bytes, or to 8 or 7 when it
  // ends in one or two '='.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the last group may end in one or two '=' of padding.
    std::size_t padding = 0;
    if (i + 4 == text.size() && text[i + 3] == '=') {
      // A '=' in third place counts only when the fourth is '=' too. Any other '=' fails sextet()
      // and rejects the token.
      padding = text[i + 2] == '=' ? 2 : 1;
    }
    std::array<int, 4> values{};
    for (std::size_t j = 0; j < 4 - padding; ++j) {
      values[j] = sextet(text[i + j]);
      if (values[j] < 0) {
        return std::nullopt;
      }
    }
    // Padded positions stay 0 in values. So with one '=' the 24 bits yield two bytes, and with two
    // '=' they yield one.
    const unsigned bits = static_cast<unsigned>(values[0]) << 18U |
                          static_cast<unsigned>(values[1]) << 12U |
                          static_cast<unsigned>(values[2]) << 6U | static_cast<unsigned>(values[3]);
    decoded.push_back(static_cast<char>(bits >> 16U & 0xFFU));
    if (padding < 2) {
      decoded.push_back(static_cast<char>(bits >> 8U & 0xFFU));
    }
    if (padding < 1) {
      decoded.push_back(static_cast<char>(bits & 0xFFU));
    }
  }
  return decoded;
}

// SHA-256 of a secret, so that secrets of different lengths compare in the same time.
std::array<unsigned char, 32> digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  // The length check keeps the fixed 32-byte result from holding unset bytes.
  if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return out;
}

}  // namespace

User default_user() {
  return {"admin", "admin", Rights::read_write};
}

User parse_user(std::string_view text) {
  const std::size_t first = text.find(':');
  const std::size_t last = text.rfind(':');
  // A single colon (first == last) leaves no room for both a password and rights. For example,
  // "bob:a:b:rw" gives name "bob" and password "a:b".
  if (first == std::string_view::npos || first == last) {
    throw UsageError("expected NAME:PASSWORD:rw or NAME:PASSWORD:ro");
  }
  const std::string_view rights = text.substr(last + 1);
  if (rights != "rw" && rights != "ro") {
    throw UsageError("the rights after the last colon must be rw or ro");
  }
  return {std::string(text.substr(0, first)), std::string(text.substr(first + 1, last - first - 1)),
          rights == "rw" ? Rights::read_write : Rights::read_only};
}

std::vector<User> read_users_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) {
    throw SetupError("cannot read users file " + file.string());
  }
  std::vector<User> users;
  std::string line;
  // Numbering counts skipped lines too, so an error's line number matches the file as an editor
  // shows it.
  for (int number = 1; std::getline(in, line); ++number) {
    // Editors on some systems start UTF-8 files with a byte order mark; it is no part of a name.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (number == 1 && line.starts_with(bom)) {
      line.erase(0, bom.size());
    }
    // Drops the carriage return of CRLF line ends, which would otherwise end the rights and make
    // them neither rw nor ro.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t start = line.find_first_not_of(blanks);
    if (start == std::string::npos || line[start] == '#') {
      continue;
    }
    try {
      // The line goes to parse_user untrimmed, so blanks before a name stay part of it.
      users.push_back(parse_user(line));
    } catch (const UsageError& error) {
      throw SetupError(file.string() + ":" + std::to_string(number) + ": " + error.what());
    }
  }
  // bad() separates a read failure from getline's ordinary stop at the end of the file.
  if (in.bad()) {
    throw SetupError("cannot read users file " + file.string());
  }
  // Without users the device would take the default admin: not what an emptied file meant.
  if (users.empty()) {
    throw UsageError("users file " + file.string() +
                     " holds no user (expected lines NAME:PASSWORD:rw or NAME:PASSWORD:ro)");
  }
  return users;
}

std::optional<BasicCredentials> parse_basic_authorization(std::string_view header) {
  const std::size_t start = header.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  header.remove_prefix(start);
  constexpr std::string_view scheme = "basic";
  // At least one character must follow the scheme name, and it must be a blank, as checked below.
  if (header.size() <= scheme.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = header[i];
    // The scheme is matched without regard to case, so "Basic" and "BASIC" both pass.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) {
      return std::nullopt;
    }
  }
  std::string_view token = header.substr(scheme.size());
  if (blanks.find(token.front()) == std::string_view::npos) {
    return std::nullopt;
  }
  token.remove_prefix(token.find_first_not_of(blanks));
  token.remove_suffix(token.size() - 1 - token.find_last_not_of(blanks));
  const std::optional<std::string> decoded = decode_base64(token);
  if (!decoded) {
    return std::nullopt;
  }
  // Splits at the first colon, so a name can't hold a colon but a password can.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  const auto da = digest(a);
  const auto db = digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

UserTable::UserTable(std::vector<User> users) : users_(std::move(users)) {
  // An empty list falls back to the default admin. read_users_file refuses an empty file, so that
  // fallback can't happen by accident from a file.
  if (users_.empty()) {
    users_.push_back(default_user());
  }
  std::set<std::string> names;
  for (const User& user : users_) {
    if (!names.insert(user.name).second) {
      throw SetupError("user '" + user.name + "' is given more than once");
    }
  }
}

AuthResult UserTable::authenticate(std::string_view authorization) const {
  const std::optional<BasicCredentials> credentials = parse_basic_authorization(authorization);
  if (!credentials) {
    // No usable Basic header gives the default result: status missing, no name, read-only.
    return {};
  }
  // Every user is compared, so that the time taken doesn't tell which names exist.
  const User* match = nullptr;
  for (const User& user : users_) {
    const bool name_matches = constant_time_equal(user.name, credentials->name);
    const bool password_matches = constant_time_equal(user.password, credentials->password);
    if (name_matches && password_matches) {
      match = &user;
    }
  }
  if (match == nullptr) {
    // A refused attempt still reports the name presented, with read-only rights.
    return {AuthStatus::refused, credentials->name, Rights::read_only};
  }
  return {AuthStatus::granted, credentials->name, match->rights};
}

}  // namespace kavlo::sim
