// Allow-lists as a table of texts: what each good one holds, and for each bad one the reason, which
// names the item (and, for host bits, the network that was probably meant) and admits nobody.
#include "allowlist/allowlist.h"

#include <gtest/gtest.h>

namespace {

// An empty networks field is what marks a row as refused, so no row can expect success with an
// empty list.
struct Case {
  const char* text;
  const char* networks;  // the list as read, or "" when refused
  const char* why;       // the reason when refused
};

const Case kCases[] = {
    {"192.168.1.0/24", "192.168.1.0/24", ""},
    {"10.0.0.5", "10.0.0.5/32", ""},
    {"0.0.0.0/0", "0.0.0.0/0", ""},
    {"255.255.255.255/32", "255.255.255.255/32", ""},
    {"10.0.0.1,10.0.0.2 10.0.0.3,  10.0.0.0/8", "10.0.0.1/32 10.0.0.2/32 10.0.0.3/32 10.0.0.0/8",
     ""},
    {" 10.0.0.1 ,", "10.0.0.1/32", ""},
    {"192.168.1.77/24", "",
     "\"192.168.1.77/24\" has bits set beyond its /24; the network is 192.168.1.0/24"},
    {"10.0.0.1/0", "", "\"10.0.0.1/0\" has bits set beyond its /0; the network is 0.0.0.0/0"},
    {"192.168.1.0/33", "", "\"192.168.1.0/33\" has no prefix length from 0 to 32 after its /"},
    {"192.168.1.0/", "", "\"192.168.1.0/\" has no prefix length from 0 to 32 after its /"},
    {"192.168.1.0/024", "", "\"192.168.1.0/024\" has no prefix length from 0 to 32 after its /"},
    {"192.168.1.0/24/8", "", "\"192.168.1.0/24/8\" has no prefix length from 0 to 32 after its /"},
    {"192.168.1.0/-8", "", "\"192.168.1.0/-8\" has no prefix length from 0 to 32 after its /"},
    {"192.168.1/24", "", "\"192.168.1/24\" is not an IPv4 address or network"},
    {"192.168.01.1", "", "\"192.168.01.1\" is not an IPv4 address or network"},  // octal to some
    {"256.1.1.1", "", "\"256.1.1.1\" is not an IPv4 address or network"},
    {"1.2.3.4.5", "", "\"1.2.3.4.5\" is not an IPv4 address or network"},
    {"1.2.3.0004", "", "\"1.2.3.0004\" is not an IPv4 address or network"},
    {"radio.home", "", "\"radio.home\" is not an IPv4 address or network"},
    {"::1", "", "\"::1\" is not an IPv4 address or network"},
    {"10.0.0.1,10.0.0.x", "", "\"10.0.0.x\" is not an IPv4 address or network"},
    // What a mistyped settings line leaves in the value: refused, never read around.
    {"10.0.0.1;10.0.0.2", "", "\"10.0.0.1;10.0.0.2\" is not an IPv4 address or network"},
    {"= 10.0.0.1", "", "\"=\" is not an IPv4 address or network"},
    {": 10.0.0.1", "", "\":\" is not an IPv4 address or network"},
    {"", "", "no address or network given"},
    {" , ", "", "no address or network given"},
};

TEST(AllowListTest, ListsReadAsWrittenOrRefusedWithTheReason) {
  for (const Case& c : kCases) {
    // Fresh for each row, so a list or reason left by one text cannot make the next one pass.
    std::vector<allowlist::Network> networks;
    std::string why;
    const bool ok = allowlist::ParseNetworks(c.text, &networks, &why);
    EXPECT_EQ(std::string(c.networks).empty(), !ok) << c.text;
    // Compared for refused rows too: the list started empty and must still print as nothing.
    EXPECT_EQ(c.networks, allowlist::NetworksText(networks)) << c.text;
    if (!ok) {
      EXPECT_EQ(c.why, why) << c.text;
    }
  }
}

TEST(AllowListTest, AListIsTakenWholeOrNotAtAll) {
  std::vector<allowlist::Network> networks;
  std::string why;
  ASSERT_TRUE(allowlist::ParseNetworks("10.0.0.1", &networks, &why));
  EXPECT_FALSE(allowlist::ParseNetworks("10.0.0.2 bad", &networks, &why));
  EXPECT_EQ("10.0.0.1/32", allowlist::NetworksText(networks));
}

TEST(AllowListTest, TheMostSpecificNetworkHoldingAnAddressIsFound) {
  std::vector<allowlist::Network> networks;
  std::string why;
  ASSERT_TRUE(
      allowlist::ParseNetworks("10.0.0.0/8 10.1.0.0/16 10.1.2.3 0.0.0.0/0", &networks, &why));
  // clang-format off
  const struct {
    const char* client;
    int prefix;
  } cases[] = {
      {"10.1.2.3", 32},
      {"10.1.2.4", 16},
      {"10.2.0.0", 8},
      {"11.0.0.0", 0},
      {"10.1.255.255", 16},
  };
  // clang-format on
  for (const auto& c : cases) {
    uint32_t client = 0;
    ASSERT_TRUE(allowlist::ParseIPv4(c.client, &client)) << c.client;
    EXPECT_EQ(c.prefix, allowlist::BestMatch(networks, client)) << c.client;
  }
  uint32_t client = 0;
  ASSERT_TRUE(allowlist::ParseIPv4("192.168.1.1", &client));
  EXPECT_FALSE(allowlist::AnyHolds({}, client));
  EXPECT_EQ(-1, allowlist::BestMatch({networks[1]}, client));
}

TEST(AllowListTest, AddressesRoundTrip) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "192.168.100.9"}) {
    uint32_t address = 0;
    ASSERT_TRUE(allowlist::ParseIPv4(text, &address)) << text;
    EXPECT_EQ(text, allowlist::IPv4Text(address));
  }
}

}  // namespace
