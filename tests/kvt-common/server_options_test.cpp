// The options kvt-cat and kvt-rigctld share: what they take, the listening address they imply, and
// the wording of each mistake.
#include "tools/kvt-server/server_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtserver {
namespace {

// Turns a list of strings into the argc and argv that ParseOptions expects. The arguments come by
// value, so the pointers lead into this function's own copy, which lives until the call is over.
Parsed Parse(std::vector<std::string> arguments, Options* options, std::string* error,
             const std::vector<kvtcommon::OptionRule>& own = {}) {
  std::vector<char*> argv;
  static char program[] = "tool";
  // Slot 0 stands for the program name. Without it the first real argument would sit in the place
  // that is not read as an option.
  argv.push_back(program);
  // Taking the address of the first character gives a writable, null-terminated buffer, even for
  // an empty string. The strings must not be changed or moved after this.
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), own, options, error);
}

TEST(ServerOptionsTest, TakesTheSharedOptions) {
  Options options;
  std::string error;
  ASSERT_EQ(Parsed::Serve, Parse({"--port", "4533", "--read-only", "--kvt", "10.0.0.2:21000",
                                  "--allow", "192.168.1.0/24"},
                                 &options, &error))
      << error;
  EXPECT_EQ(4533, options.port);
  EXPECT_TRUE(options.readOnly);
  EXPECT_EQ("10.0.0.2", options.kvtHost);
  EXPECT_EQ(21000, options.kvtPort);
  ASSERT_EQ(1u, options.allow.size());
  EXPECT_EQ("0.0.0.0", options.listen);  // an allow-list listens on every address by default
}

TEST(ServerOptionsTest, ListensOnLoopbackUnlessToldOtherwise) {
  Options options;
  std::string error;
  ASSERT_EQ(Parsed::Serve, Parse({}, &options, &error));
  EXPECT_EQ("127.0.0.1", options.listen);
  // A second Options starts from the defaults, so the address checked below can come only from
  // this call. An explicit --listen wins over the every-address default that --allow brings.
  Options given;
  ASSERT_EQ(Parsed::Serve,
            Parse({"--allow", "10.0.0.0/8", "--listen", "10.0.0.1"}, &given, &error));
  EXPECT_EQ("10.0.0.1", given.listen);
}

TEST(ServerOptionsTest, HelpIsReturnedAndWinsOverWhatFollows) {
  for (const char* help : {"--help", "-h"}) {
    Options options;
    std::string error;
    EXPECT_EQ(Parsed::Help, Parse({help, "--bogus"}, &options, &error)) << help;
  }
}

TEST(ServerOptionsTest, NamesEachMistake) {
  // clang-format off
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "0"}, "--port 0: not a port number (1 to 65535)"},
      {{"--kvt", "nohostport"}, "--kvt nohostport: expected HOST:PORT, PORT from 1 to 65535"},
      {{"--allow", "10.0.0.0/33"}, "--allow 10.0.0.0/33: "},
      {{"--own", "x"}, "--own x: not mine"},
  };
  // clang-format on
  const std::vector<kvtcommon::OptionRule> own = {
      {"--own", kvtcommon::OptionValue::Required, [](const std::string&, std::string* why) {
         *why = "not mine";
         return false;
       }}};
  for (const auto& c : cases) {
    Options options;
    std::string error;
    EXPECT_EQ(Parsed::Mistake, Parse(c.arguments, &options, &error, own)) << c.error;
    EXPECT_EQ(0u, error.find(c.error)) << error;
  }
}

}  // namespace
}  // namespace kvtserver
