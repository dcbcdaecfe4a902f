/*
 * Drives the tool's get, set and info commands against CannedDevice, a RawServer that answers
 * every GET with one fixed status document and every POST with {}, and checks both the printed
 * text and the HTTP methods each command sent. four_outputs, header and row build a four-output
 * document and the exact tab-separated lines expected from it, so a test compares output with
 * header plus chosen rows. Each test builds the device, runs a command into an ostringstream, then
 * reads the server's recorded requests through methods() and last_body().
 */
#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "support/expect_throw.hpp"
#include "support/hostile_text.hpp"
#include "support/raw_server.hpp"
#include "tool/commands.hpp"

namespace {

using kavlo::cli::DeviceText;
using kavlo::cli::GetRequest;
using kavlo::test::RawConnection;
using kavlo::test::RawServer;

// A device that answers every GET with `status_document` and every POST with {}.
class CannedDevice {
 public:
  // document_ is declared before server_, and members are initialised in declaration order, so the
  // handler that captures this reads an already constructed document.
  explicit CannedDevice(std::string status_document)
      : document_(std::move(status_document)), server_([this](RawConnection& connection) {
          const std::string request = connection.read_request();
          // rfind with position 0 is a prefix test; any method other than POST, not just GET, gets
          // the status document.
          const bool is_post = request.rfind("POST ", 0) == 0;
          connection.send(kavlo::test::http_reply(200, "OK", is_post ? "{}" : document_,
                                                  "Content-Type: application/json\r\n"));
        }) {}

  // Builds a new client on each call, pointed at this server's URL, with read-write credentials
  // and a five-second timeout.
  [[nodiscard]] kavlo::Kavlo device() const {
    return kavlo::Kavlo(server_.url(), {.auth_rw = kavlo::Credentials{"admin", "secret"},
                                        .skip_init = true,
                                        .timeout = std::chrono::seconds(5)});
  }

  [[nodiscard]] std::vector<std::string> methods() const {
    std::vector<std::string> methods;
    for (const std::string& request : server_.requests()) {
      // The method is the request line up to its first space, so "GET /x HTTP/1.1" gives "GET";
      // with no space, find returns npos and the whole request is kept.
      methods.push_back(request.substr(0, request.find(' ')));
    }
    return methods;
  }

  // The body of the last request.
  [[nodiscard]] std::string last_body() const {
    const auto requests = server_.requests();
    if (requests.empty()) {
      return "";
    }
    const std::string& last = requests.back();
    // Headers end at the first blank line, and the +4 skips its four characters; a request without
    // one yields an empty body.
    const auto end_of_head = last.find("\r\n\r\n");
    return end_of_head == std::string::npos ? "" : last.substr(end_of_head + 4);
  }

 private:
  std::string document_;
  RawServer server_;
};

// Odd ids get State and Action 1, even ids 0; leaving out id 3 keeps NumOutputs at 4, giving a
// document that announces an output it lacks.
std::string four_outputs(bool with_output_3 = true) {
  std::string outputs;
  for (int id = 1; id <= 4; ++id) {
    if (id == 3 && !with_output_3) {
      continue;
    }
    // A separator is added only before a later entry, so skipping id 3 leaves no stray comma.
    if (!outputs.empty()) {
      outputs += ", ";
    }
    const std::string n = std::to_string(id);
    outputs += R"({"ID": )" + n + R"(, "Name": "socket )" + n + R"(", "State": )" +
               std::to_string(id % 2) + R"(, "Action": )" + std::to_string(id % 2) +
               R"(, "Delay": 5, "Current": 0.5, "PowerFactor": 1.0, "Load": 115, "Energy": 0.0})";
  }
  return R"({"Agent": {"DeviceName": "Rack 4", "SerialNumber": "KV-1", "NumOutputs": 4},
             "Outputs": [)" +
         outputs + "]}";
}

const std::string header = "id\tState\tAction\tDelay\tCurrent\tPFactor\tLoad\tEnergy\tName\n";

// Expected line for four_outputs' entry id, with Action shown as a word; row(2) is
// "2\t0\tOFF\t5\t0.5\t1.0\t115\t0.0\tsocket 2\n".
std::string row(int id) {
  const std::string n = std::to_string(id);
  return n + "\t" + std::to_string(id % 2) + "\t" + (id % 2 ? "ON" : "OFF") +
         "\t5\t0.5\t1.0\t115\t0.0\tsocket " + n + "\n";
}

// The default "ALL" selects every output.
GetRequest get_options(std::vector<std::string> ids = {"ALL"}) {
  GetRequest args;
  args.id = std::move(ids);
  return args;
}

TEST(CommandGet, PrintsEveryOutputAfterTwoReads) {
  CannedDevice canned(four_outputs());
  auto device = canned.device();
  std::ostringstream out;
  kavlo::cli::command_get(device, get_options(), out);
  EXPECT_EQ(out.str(), header + row(1) + row(2) + row(3) + row(4));
  EXPECT_EQ(canned.methods(), (std::vector<std::string>{"GET", "GET"}));
}

TEST(CommandGet, DelimiterHeaderAndActionCodes) {
  CannedDevice canned(four_outputs());
  auto device = canned.device();
  // A repeated id prints its row twice, action_int prints Action as its number instead of ON or
  // OFF, and delim replaces the tab.
  GetRequest args = get_options({"2", "2"});
  args.delim = ", ";
  args.no_header = true;
  args.action_int = true;
  std::ostringstream out;
  kavlo::cli::command_get(device, args, out);
  EXPECT_EQ(out.str(),
            "2, 0, 0, 5, 0.5, 1.0, 115, 0.0, socket 2\n"
            "2, 0, 0, 5, 0.5, 1.0, 115, 0.0, socket 2\n");
  args.id = {"1"};
  // An empty delimiter joins the fields with nothing between them: 1,1,1,5,0.5,1.0,115,0.0 and
  // "socket 1" give "11150.51.01150.0socket 1".
  args.delim = "";
  std::ostringstream together;
  kavlo::cli::command_get(device, args, together);
  EXPECT_EQ(together.str(), "11150.51.01150.0socket 1\n");
}

// The bad id is rejected after the first GET, before a second read or any output.
TEST(CommandGet, AnInvalidIdFailsAfterOneReadAndPrintsNothing) {
  CannedDevice canned(four_outputs());
  auto device = canned.device();
  std::ostringstream out;
  KAVLO_EXPECT_THROW_MSG(kavlo::cli::command_get(device, get_options({"9"}), out),
                         kavlo::KavloException,
                         "Invalid output ID '9', valid range is 1-4 or 'ALL'");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(canned.methods(), (std::vector<std::string>{"GET"}));
}

TEST(CommandGet, AMissingOutputFailsBeforeTheHeader) {
  // Here the failure comes after both reads but still before the header is written, so nothing
  // partial reaches the stream.
  CannedDevice canned(four_outputs(/*with_output_3=*/false));
  auto device = canned.device();
  std::ostringstream out;
  KAVLO_EXPECT_THROW_MSG(kavlo::cli::command_get(device, get_options(), out),
                         kavlo::UnknownOutputId, "Invalid output ID");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(canned.methods(), (std::vector<std::string>{"GET", "GET"}));
}

TEST(CommandGet, NoOutputsPrintsTheHeaderAlone) {
  // With an empty Outputs array the command still reads twice and prints the header alone.
  CannedDevice canned(
      R"({"Agent": {"DeviceName": "", "SerialNumber": "", "NumOutputs": 0}, "Outputs": []})");
  auto device = canned.device();
  std::ostringstream out;
  kavlo::cli::command_get(device, get_options(), out);
  EXPECT_EQ(out.str(), header);
  EXPECT_EQ(canned.methods(), (std::vector<std::string>{"GET", "GET"}));
}

// Fields keep the device's spelling: 1.0 stays "1.0", a string State passes through, Action 3 is
// shown as SHORT_ON, an array is printed compact, 1e16 becomes "1e+16", the 30-digit integer keeps
// every digit, and a null Name leaves the last field empty.
TEST(CommandGet, ValuesAsTheDeviceSentThem) {
  CannedDevice canned(R"({"Agent": {"DeviceName": "", "SerialNumber": "", "NumOutputs": 1},
      "Outputs": [{"ID": 1.0, "Name": null, "State": "on", "Action": 3.0, "Delay": [1, 2],
                   "Current": 1.5e-07, "PowerFactor": -0.0, "Load": 1e16,
                   "Energy": 123456789012345678901234567890}]})");
  auto device = canned.device();
  std::ostringstream out;
  GetRequest args = get_options({"1"});
  args.no_header = true;
  kavlo::cli::command_get(device, args, out);
  EXPECT_EQ(out.str(),
            "1.0\ton\tSHORT_ON\t[1,2]\t1.5e-07\t-0.0\t1e+16\t123456789012345678901234567890\t\n");
}

// A name that a hostile device may send (support/hostile_text.hpp).
using kavlo::test::hostile_json;
using kavlo::test::hostile_sent;
using kavlo::test::hostile_shown;

// as_sent writes control bytes raw, with U+009B as its UTF-8 bytes C2 9B, while visible_controls
// writes them as \x1b and \x9b text; the four absent measurements become empty fields.
TEST(CommandGet, DeviceTextsAsSentOrWithVisibleControls) {
  CannedDevice canned(R"({"Agent": {"DeviceName": "", "SerialNumber": "", "NumOutputs": 1},
      "Outputs": [{"ID": 1, "Name": )" +
                      hostile_json + R"(, "State": "\u001b[5m", "Action": 1,
                   "Delay": ["\u009b"]}]})");
  auto device = canned.device();
  GetRequest args = get_options({"1"});
  args.no_header = true;
  args.delim = "\x1f";  // the user's own delimiter stays as typed
  const struct {
    DeviceText text;
    std::string row;
  } cases[] = {
      {DeviceText::as_sent,
       "1\x1f\x1b[5m\x1fON\x1f[\"\xc2\x9b\"]\x1f\x1f\x1f\x1f\x1f" + hostile_sent + "\n"},
      {DeviceText::visible_controls,
       "1\x1f\\x1b[5m\x1fON\x1f[\"\\x9b\"]\x1f\x1f\x1f\x1f\x1f" + hostile_shown + "\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    kavlo::cli::command_get(device, args, out, c.text);
    EXPECT_EQ(out.str(), c.row);
  }
}

// One GET, then one POST whose body lists each output with Action 0.
TEST(CommandSet, PostsTheActionsAfterOneRead) {
  CannedDevice canned(four_outputs());
  auto device = canned.device();
  std::ostringstream out;
  kavlo::cli::command_set(device, {"all", "off"});
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(canned.methods(), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(canned.last_body(), R"({"Outputs": [{"ID": 1, "Action": 0}, {"ID": 2, "Action": 0}, )"
                                R"({"ID": 3, "Action": 0}, {"ID": 4, "Action": 0}]})");
}

// Even with no outputs, "all" still posts, with an empty Outputs array.
TEST(CommandSet, AllOnADeviceWithoutOutputsPostsAnEmptyDocument) {
  CannedDevice canned(
      R"({"Agent": {"DeviceName": "", "SerialNumber": "", "NumOutputs": 0}, "Outputs": []})");
  auto device = canned.device();
  std::ostringstream out;
  kavlo::cli::command_set(device, {"all", "on"});
  EXPECT_EQ(canned.methods(), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(canned.last_body(), R"({"Outputs": []})");
}

// The read happens, but the unknown action word throws before any POST.
TEST(CommandSet, ABadActionWordPostsNothing) {
  CannedDevice canned(four_outputs());
  auto device = canned.device();
  std::ostringstream out;
  KAVLO_EXPECT_THROW_MSG((kavlo::cli::command_set(device, {"1", "foo"})), kavlo::InvalidAction,
                         "'foo' is not a valid ACTION");
  EXPECT_EQ(canned.methods(), (std::vector<std::string>{"GET"}));
}

// Names are padded to 20 characters after a three-space indent, counting characters, not bytes:
// Größe, five characters but seven UTF-8 bytes, gets 15 spaces, and the 20-character name still
// keeps two spaces before its value. Outputs is not printed and a null value prints as nothing.
TEST(CommandInfo, AlignsValuesAtTheTwentyFourthCharacter) {
  CannedDevice canned(R"({"Agent": {"DeviceName": "Rack 4", "SerialNumber": "KV-1",
      "ATwentyCharacterName": 1, "Größe": 230.0},
      "Outputs": [{"ID": 1, "Action": 1, "Name": "never printed"}],
      "GlobalMeasure": {"Voltage": 230.4, "Flags": null}})");
  auto device = canned.device();
  std::ostringstream out;
  kavlo::cli::command_info(device, out);
  EXPECT_EQ(out.str(),
            "Agent\n"
            "   DeviceName          Rack 4\n"
            "   SerialNumber        KV-1\n"
            "   ATwentyCharacterName  1\n"
            "   Größe               230.0\n"
            "GlobalMeasure\n"
            "   Voltage             230.4\n"
            "   Flags               \n");
  EXPECT_EQ(canned.methods(), (std::vector<std::string>{"GET"}));
}

TEST(CommandInfo, WithoutOutputsFailsAndPrintsNothing) {
  CannedDevice canned(R"({"Agent": {"DeviceName": "Rack 4"}})");
  auto device = canned.device();
  std::ostringstream out;
  KAVLO_EXPECT_THROW_MSG(kavlo::cli::command_info(device, out), kavlo::DocumentError,
                         "Status document lacks the member \"Outputs\"");
  EXPECT_EQ(out.str(), "");
}

// Members are printed in order until the faulty one, whose heading is already written when the
// exception is thrown.
TEST(CommandInfo, AMemberThatIsNotAnObjectFailsAfterItsName) {
  CannedDevice canned(R"({"Agent": {"A": 1}, "Version": 3, "Outputs": []})");
  auto device = canned.device();
  std::ostringstream out;
  KAVLO_EXPECT_THROW_MSG(kavlo::cli::command_info(device, out), kavlo::DocumentError,
                         "Device information member \"Version\" is not an object");
  EXPECT_EQ(out.str(), "Agent\n   A                   1\nVersion\n");
}

// Padding follows the text as printed: raw, "\x1b[2JModel" counts nine characters and gets 11
// spaces; escaped, it is twelve characters and gets eight.
TEST(CommandInfo, DeviceTextsAsSentOrWithVisibleControlsAlignedAsShown) {
  CannedDevice canned(R"({"Agent": {"DeviceName": )" + hostile_json + R"(,
      "\u001b[2JModel": "KPS-4"}, "\u001b]0;x\u0007Group": {"A": 1}, "Outputs": []})");
  auto device = canned.device();
  const struct {
    DeviceText text;
    std::string out;
  } cases[] = {
      {DeviceText::as_sent,
       "Agent\n"
       "   DeviceName          " +
           hostile_sent +
           "\n"
           "   \x1b[2JModel           KPS-4\n"
           "\x1b]0;x\aGroup\n"
           "   A                   1\n"},
      {DeviceText::visible_controls,
       "Agent\n"
       "   DeviceName          " +
           hostile_shown +
           "\n"
           "   \\x1b[2JModel        KPS-4\n"
           "\\x1b]0;x\\x07Group\n"
           "   A                   1\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    kavlo::cli::command_info(device, out, c.text);
    EXPECT_EQ(out.str(), c.out);
  }
}

// The message escapes the quote and backslash as well as the controls, while the printed heading
// escapes only the controls.
TEST(CommandInfo, ABadMemberNameIsEscapedInTheMessage) {
  CannedDevice canned(R"({"Agent": {}, "\u001b]0;owned\u0007\"\\": 3, "Outputs": []})");
  auto device = canned.device();
  std::ostringstream out;
  KAVLO_EXPECT_THROW_MSG(kavlo::cli::command_info(device, out, DeviceText::visible_controls),
                         kavlo::DocumentError,
                         R"(Device information member "\x1b]0;owned\x07\"\\" is not an object)");
  EXPECT_EQ(out.str(), "Agent\n\\x1b]0;owned\\x07\"\\\n");
}

}  // namespace
