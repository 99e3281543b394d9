// packaging/kvt-hub.ini.example against kvt-hub's reader: as shipped and with every key it leaves
// out put in, it reads without a problem, and it names every key that the reader says each
// section has, so that a key added to the reader cannot go missing from the example.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/kvt-hub/hub_settings.h"

namespace {

std::string Example() {
  std::ifstream file(KVT_HUB_INI_EXAMPLE, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Problems(const kvthub::Settings& settings) {
  std::vector<std::string> all = settings.fatal;
  for (const kvthub::BridgeSettings& bridge : settings.bridges)
    all.insert(all.end(), bridge.problems.begin(), bridge.problems.end());
  all.insert(all.end(), settings.follow.problems.begin(), settings.follow.problems.end());
  all.insert(all.end(), settings.scan.problems.begin(), settings.scan.problems.end());
  return all;
}

// The example's "; KEY = VALUE" lines, a key left out, made lines of the file.
const std::regex kLeftOut(R"(^[;#][ \t]*([a-z-]+[ \t]*=.*)$)");
const std::regex kSection(R"(^\[([a-z]+)\]\s*$)");
const std::regex kKeyLine(R"(^([a-z-]+)[ \t]*=.*$)");

std::string WithEveryKey(const std::string& text) {
  std::istringstream lines(text);
  std::string line, out;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += (std::regex_match(line, match, kLeftOut) ? match[1].str() : line) + "\n";
  }
  return out;
}

// {section: keys} of a file's text.
std::map<std::string, std::set<std::string>> KeysOf(const std::string& text) {
  std::map<std::string, std::set<std::string>> keys;
  std::istringstream lines(text);
  std::string line, section;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_match(line, match, kSection)) section = match[1];
    if (std::regex_match(line, match, kKeyLine)) keys[section].insert(match[1]);
  }
  return keys;
}

// The keys the reader itself names for a section when it refuses an unknown one.
std::set<std::string> ReaderKeys(const std::string& section) {
  const std::vector<std::string> problems =
      Problems(kvthub::ParseSettings("[" + section + "]\nno-such-key = 1\n"));
  std::set<std::string> keys;
  const std::regex listed(R"(\(the keys? of \[[a-z]+\]: ([a-z, -]+)\))");
  for (const std::string& problem : problems) {
    std::smatch match;
    if (!std::regex_search(problem, match, listed)) continue;
    std::istringstream names(match[1].str());
    std::string name;
    while (std::getline(names, name, ',')) keys.insert(name.substr(name.find_first_not_of(' ')));
  }
  return keys;
}

TEST(HubIniExample, ReadsWithoutAProblemAsShippedAndWithEveryKeyPutIn) {
  const std::string text = Example();
  ASSERT_FALSE(text.empty()) << KVT_HUB_INI_EXAMPLE;
  EXPECT_EQ(std::vector<std::string>(), Problems(kvthub::ParseSettings(text)));
  // As shipped: what kvt-hub does with no file.
  EXPECT_EQ(kvthub::FormatSettings(kvthub::DefaultSettings()),
            kvthub::FormatSettings(kvthub::ParseSettings(text)));
  EXPECT_EQ(std::vector<std::string>(), Problems(kvthub::ParseSettings(WithEveryKey(text))));
}

TEST(HubIniExample, NamesEveryKeyOfEverySectionTheReaderKnows) {
  const auto named = KeysOf(WithEveryKey(Example()));
  for (const char* section : {"kvtbridge", "rigctld", "cat", "web", "follow", "scan"}) {
    const std::set<std::string> known = ReaderKeys(section);
    EXPECT_FALSE(known.empty()) << "the reader named no keys of [" << section << "]";
    const auto found = named.find(section);
    EXPECT_EQ(known, found == named.end() ? std::set<std::string>() : found->second)
        << "[" << section << "]";
  }
}

}  // namespace
