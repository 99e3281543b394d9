// What kvt-follow reads from outside, which may be junk or an attack (a logger's packets, flrig's
// answers), its mode table and its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/network.h"
#include "tools/kvt-follow/follow_job.h"
#include "tools/kvt-follow/follow_modes.h"
#include "tools/kvt-follow/follow_options.h"
#include "tools/kvt-follow/udp_source.h"
#include "tools/kvt-follow/xmlrpc.h"

namespace kvtfollow {
namespace {

// The fields go in as raw text between fixed tags, so a test can leave elements out, repeat them
// or put in broken content while the rest of the packet stays well formed.
std::string RadioInfo(const std::string& fields) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<RadioInfo>\r\n\t<app>N1MM</app>\r\n" +
         fields + "</RadioInfo>";
}

// Gives balanced tags: depth 2 is "<a><a></a></a>". Because the result is well formed, depth is
// the only thing a parser can hold against it.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// Length is passed along with the pointer, so a packet with a zero byte in it reaches the parser
// whole.
Packet Parse(const std::string& text, Tuning* tuning) {
  return ParseRadioInfo(text.data(), text.size(), tuning);
}

// Packets count in tens of hertz, so 352211 becomes 3522110 Hz. A mode is translated through the
// mode table (FT8 gives USB), and one that is unknown or absent gives an empty string without
// spoiling the frequency.
TEST(RadioInfoTest, TakesTheActiveRadiosFrequencyInTensOfHertzAndItsMode) {
  const struct {
    std::string packet;
    Packet kind;
    int64_t hz;
    std::string mode;
  } cases[] = {
      {RadioInfo("<RadioNr>1</RadioNr><Freq>1407400</Freq><TXFreq>1407400</TXFreq>"
                 "<Mode>USB</Mode><ActiveRadioNr>1</ActiveRadioNr>"),
       Packet::Radio, 14074000, "USB"},
      {RadioInfo("<Freq>352211</Freq><Mode>CW</Mode>"), Packet::Radio, 3522110, "CW"},
      {RadioInfo("<Freq>710000</Freq><Mode>FT8</Mode>"), Packet::Radio, 7100000, "USB"},
      // A mode the table does not know leaves the receiver's as it is.
      {RadioInfo("<Freq>710000</Freq><Mode>OLIVIA</Mode>"), Packet::Radio, 7100000, ""},
      {RadioInfo("<Freq>710000</Freq>"), Packet::Radio, 7100000, ""},
      // Two radios: the packets of the one without the focus are not followed.
      {RadioInfo("<RadioNr>2</RadioNr><Freq>2120000</Freq><ActiveRadioNr>1</ActiveRadioNr>"),
       Packet::OtherRadio, 0, ""},
      {"<?xml version=\"1.0\"?><contactinfo><call>X1X</call></contactinfo>", Packet::Other, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet);
    Tuning tuning;
    ASSERT_EQ(c.kind, Parse(c.packet, &tuning));
    // Only a Radio packet promises a tuning. For the other kinds the 0 and the empty mode in the
    // table are fillers and are not compared.
    if (c.kind != Packet::Radio) continue;
    EXPECT_EQ(c.hz, tuning.hz);
    EXPECT_EQ(c.mode, tuning.mode);
  }
}

TEST(RadioInfoTest, JunkAndHostileDocumentsAreJunk) {
  // Entities that multiply: a is 10 characters, b is ten of a, so 100, and c is eight of b, so
  // 800. More levels would grow the text without limit from a small packet, so such a document has
  // to be refused and not expanded.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<RadioInfo><Freq>&c;</Freq></RadioInfo>";
  // The two last rows carry a good frequency in well-formed text, so only the nesting of 20 and
  // the 20000 blanks can be the reason to refuse them. The row of raw bytes gives its length
  // because a plain literal would end at its leading zero byte.
  const std::string cases[] = {
      "",
      "hello",
      std::string("\0\xff\xfe<", 4),
      "<RadioInfo><Freq>710000</Freq>",  // never closed
      RadioInfo("<Freq>-710000</Freq>"),
      RadioInfo("<Freq>0</Freq>"),
      RadioInfo("<Freq>7100.00</Freq>"),
      RadioInfo("<Freq>1234567890123</Freq>"),  // beyond any radio
      RadioInfo("<Freq>99999999999999999999999</Freq>"),
      RadioInfo("<Mode>USB</Mode>"),  // no frequency
      RadioInfo("<Freq><b>710000</b></Freq>"),
      bomb,
      "<RadioInfo>" + Nested(20) + "<Freq>710000</Freq></RadioInfo>",
      "<RadioInfo><Freq>710000</Freq>" + std::string(20000, ' ') + "</RadioInfo>",
  };
  for (const std::string& packet : cases) {
    // The trace is cut to 120 characters because one of the packets is more than 20000 long.
    SCOPED_TRACE(packet.substr(0, 120));
    Tuning tuning;
    EXPECT_EQ(Packet::Junk, Parse(packet, &tuning));
  }
}

// A logger's RadioInfo as N1MM Logger+ sends it; radio 0: a logger that numbers no radio.
std::string Broadcast(int radio, int active, int64_t tensOfHz) {
  std::string fields;
  // With radio 0 both elements are left out and the active argument has no effect. Otherwise the
  // two numbers may differ: Broadcast(1, 2, f) is radio 1 saying that radio 2 has the focus.
  if (radio != 0) {
    fields = "<RadioNr>" + std::to_string(radio) + "</RadioNr><ActiveRadioNr>" +
             std::to_string(active) + "</ActiveRadioNr>";
  }
  // The number is sent as it is, in tens of hertz, so 700200 here is expected back as 7002000 Hz.
  return RadioInfo(fields + "<Freq>" + std::to_string(tensOfHz) + "</Freq><Mode>USB</Mode>");
}

TEST(UdpSourceTest, EveryPacketWaitingIsReadAndTheNewestOfTheRadioInFocusWins) {
  constexpr uint32_t kLoopback = 0x7F000001u;
  ASSERT_TRUE(platform::NetStartup());
  const platform::SocketHandle sender = platform::OpenUdpSocket(kLoopback, 0);
  ASSERT_NE(platform::kInvalidSocket, sender) << platform::LastNetErrorText();
  // A port nobody holds in the test's namespace: one the system just gave out and took back.
  const platform::SocketHandle probe = platform::OpenUdpSocket(kLoopback, 0);
  ASSERT_NE(platform::kInvalidSocket, probe);
  const uint16_t port = platform::LocalPort(probe);
  // The probe must be closed before the source opens, or it would still hold the port that the
  // source is to bind.
  platform::CloseSocket(probe);
  std::vector<std::string> reports;
  // The callback writes to reports by reference. The vector is declared first and so is destroyed
  // after the source, which keeps the reference valid as long as the source can call it.
  UdpSource source(port, ThisComputer(), [&](const std::string& text) { reports.push_back(text); });
  std::string why;
  ASSERT_TRUE(source.Open(&why)) << why;

  // clang-format off
  const struct {
    const char* what;
    std::vector<std::string> packets;  // sent before the read, oldest first
    int64_t hz;                        // what the read gives; 0: nothing to follow
  } cases[] = {
      {"a logger faster than the sets: the last of three",
       {Broadcast(1, 1, 700000), Broadcast(1, 1, 700100), Broadcast(1, 1, 700200)}, 7002000},
      {"a logger that numbers no radio",
       {Broadcast(0, 0, 1407000), Broadcast(0, 0, 1407400)}, 14074000},
      {"the other radio's newer packet is passed over",
       {Broadcast(1, 1, 700300), Broadcast(2, 1, 2100000)}, 7003000},
      {"junk and the logger's other documents after it hide nothing",
       {Broadcast(1, 1, 700400), "junk", RadioInfo("<Freq>0</Freq>"),
        "<?xml version=\"1.0\"?><contactinfo><call>X1X</call></contactinfo>"},
       7004000},
      {"radio 1's newest packet gives the focus to radio 2, whose newest is followed",
       {Broadcast(2, 2, 2100100), Broadcast(1, 1, 700500), Broadcast(1, 2, 700500)}, 21001000},
      {"the focus went to a radio not heard yet: none is followed",
       {Broadcast(1, 1, 700600), Broadcast(1, 2, 700600)}, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& packet : c.packets) {
      // Each packet goes out as one datagram, in the order of the list, since which packet is
      // newest depends on arrival.
      ASSERT_TRUE(platform::SendDatagram(sender, kLoopback, port, packet.data(),
                                         static_cast<int>(packet.size())));
    }
    // Loopback has delivered them once the sends return: the read finds them all waiting.
    Tuning tuning;
    const ReadResult result = source.Read(300, &tuning, &why);
    // A row without a frequency ends here, as there is no tuning to compare.
    if (c.hz == 0) {
      EXPECT_EQ(ReadResult::Nothing, result);
      continue;
    }
    // An ASSERT leaves the whole test, not just the row. Later rows use the same source, so they
    // would say little once a read has gone wrong.
    ASSERT_EQ(ReadResult::Fresh, result) << why;
    EXPECT_EQ(c.hz, tuning.hz);
    EXPECT_EQ("USB", tuning.mode);
    // Nothing is left over to be set after the newest.
    EXPECT_EQ(ReadResult::Nothing, source.Read(20, &tuning, &why));
  }
  // The junk row sends two malformed packets, "junk" and a frequency of 0, so a count of 1 shows
  // that the second was kept quiet. The contactinfo document is of another kind and adds no
  // report.
  EXPECT_EQ(1u, reports.size());  // the first malformed packet, said once
  platform::CloseSocket(sender);
  platform::NetCleanup();
}

TEST(XmlRpcTest, ReadsScalarsAndArraysAndRefusesTheRest) {
  // Wraps one value in a complete response. The two halves joined with nothing between them also
  // serve below as a refused document: a param without a value.
  const std::string head = "<?xml version=\"1.0\"?><methodResponse><params><param>";
  const std::string tail = "</param></params></methodResponse>";
  // The same object takes each result in turn, so a call has to replace what the last one left.
  // The empty value comes right after "7100000.000000" and must clear the text.
  XmlRpcValue value;
  std::string why;
  const struct {
    std::string value;
    std::string text;
  } scalars[] = {{"<value>14070000</value>", "14070000"},
                 {"<value><string>USB</string></value>", "USB"},
                 {"<value><i4>7</i4></value>", "7"},
                 {"<value><double>7100000.000000</double></value>", "7100000.000000"},
                 {"<value></value>", ""}};
  for (const auto& c : scalars) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(ParseXmlRpcResponse(head + c.value + tail, &value, &why)) << why;
    EXPECT_FALSE(value.isArray);
    // Scalars stay text exactly as sent, whatever type tag they carry: the double keeps its six
    // decimals. A value without a type tag is read as its plain text.
    EXPECT_EQ(c.text, value.text);
  }
  ASSERT_TRUE(ParseXmlRpcResponse(
      head +
          "<value><array><data><value>LSB</value><value><string>USB</string></value>"
          "<value>CW</value></data></array></value>" +
          tail,
      &value, &why))
      << why;
  EXPECT_TRUE(value.isArray);
  EXPECT_EQ((std::vector<std::string>{"LSB", "USB", "CW"}), value.items);

  // Well-formed XML is not enough: a fault, a struct, a missing value and a call in place of a
  // response are all refused. The last two rows are balanced documents that fail only by their
  // depth and their length.
  const std::string refused[] = {
      "<?xml version=\"1.0\"?><methodResponse><fault><value><struct></struct></value></fault>"
      "</methodResponse>",
      "HTTP/1.1 200 OK",
      head + "<value><struct><member></member></struct></value>" + tail,
      head + tail,
      "<methodCall></methodCall>",
      head + "<value>" + Nested(20) + "</value>" + tail,
      head + "<value>" + std::string(20000, 'x') + "</value>" + tail,
  };
  for (const std::string& document : refused) {
    SCOPED_TRACE(document.substr(0, 120));
    EXPECT_FALSE(ParseXmlRpcResponse(document, &value, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(XmlRpcTest, CallsCarryTheirParameterEscaped) {
  // Only this fragment of the call is fixed, and the text around it is free to change. The
  // frequency must be written in plain digits, with no exponent and no trailing decimals.
  EXPECT_NE(std::string::npos,
            XmlRpcCallWithDouble("rig.set_vfo", 7100000)
                .find("<methodName>rig.set_vfo</methodName><params><param><value><double>7100000"
                      "</double></value></param></params>"));
  // The ampersand has to be escaped before, or in the same pass as, the angle brackets. Done last,
  // it would turn "&lt;" into "&amp;lt;".
  EXPECT_NE(std::string::npos,
            XmlRpcCallWithString("rig.set_mode", "A<&>").find("<string>A&lt;&amp;&gt;</string>"));
  // A call without a parameter still carries the params element.
  EXPECT_NE(std::string::npos,
            XmlRpcCall("rig.get_vfo").find("<methodName>rig.get_vfo</methodName><params>"));
}

// Lower case is accepted in both directions. Variants fold into one receiver mode: LSB-D gives
// LSB, and both RTTY and FSK-R give FSK. A name outside the table gives an empty string, which the
// packet reader above passes on as no mode.
TEST(FollowModesTest, EachDirectionOfTheTable) {
  // clang-format off
  const struct {
    const char* transceiver;
    const char* receiver;
  } toReceiver[] = {
      {"usb", "USB"},
      {"LSB-D", "LSB"},
      {"CW-R", "CW"},
      {"FM-N", "FMN"},
      {"WFM", "FMW"},
      {"RTTY", "FSK"},
      {"FSK-R", "FSK"},
      {"AM", "AM"},
      {"PSK31", "USB"},
      {"C4FM", ""},
      {"", ""},
  };
  // clang-format on
  for (const auto& c : toReceiver)
    EXPECT_EQ(c.receiver, ReceiverModeFor(c.transceiver)) << c.transceiver;
  // Every transceiver name a receiver mode is led to reads back as that mode, or as the nearest
  // one for the receiver's modes that transceivers lack.
  // clang-format off
  const struct {
    const char* receiver;
    const char* first;
  } toTransceiver[] = {
      {"USB", "USB"},
      {"lsb", "LSB"},
      {"CW", "CW"},
      {"FMN", "FM"},
      {"FM6", "FM-N"},
      {"FMW", "WFM"},
      {"FSK", "RTTY"},
      {"AMSU", "SAM"},
      {"AMN", "AM"},
  };
  // clang-format on
  for (const auto& c : toTransceiver) {
    const std::vector<std::string>& names = TransceiverModesFor(c.receiver);
    // This has to stop the test, because front() on an empty vector is undefined.
    ASSERT_FALSE(names.empty()) << c.receiver;
    // Only the first name is fixed. The others may vary as long as each one reads back as some
    // receiver mode.
    EXPECT_EQ(c.first, names.front()) << c.receiver;
    // The check asks for any mode, not the same one, since the way back can lose detail: FM6 leads
    // to FM-N, which reads back as FMN.
    for (const std::string& name : names) EXPECT_FALSE(ReceiverModeFor(name).empty()) << name;
  }
  // An empty list is the answer for a receiver mode with no transceiver counterpart, and for a
  // name that is no mode at all, so callers must be ready for it before they take a first name.
  for (const char* none : {"DAB", "DRM", "UDM", "PM", "nonsense"})
    EXPECT_TRUE(TransceiverModesFor(none).empty()) << none;
}

TEST(CommandLineTest, SourcesDefaultsAndOptions) {
  CommandLine line;
  std::string error;
  // --flrig stands without a value here, and host and port then come from its defaults. In the
  // table of mistakes below the same option is given a HOST:PORT.
  ASSERT_TRUE(ParseCommandLine({"--flrig"}, &line, &error)) << error;
  EXPECT_EQ(SourceKind::Flrig, line.source);
  EXPECT_EQ("127.0.0.1", line.host);
  EXPECT_EQ(12345, line.port);

  // Starting from a new CommandLine keeps values of the previous parse from satisfying the checks
  // that follow.
  line = CommandLine();
  ASSERT_TRUE(ParseCommandLine({"--udp", "--no-mode"}, &line, &error)) << error;
  // The default port depends on the source: 12345 for --flrig above, 12060 for --udp.
  EXPECT_EQ(12060, line.port);
  EXPECT_FALSE(line.mode);
  ASSERT_EQ(1u, line.allow.size());  // this computer only
  EXPECT_EQ("127.0.0.0/8", line.allow[0].Text());

  line = CommandLine();
  // The offset begins with a dash and is still read as the value, because an option that needs a
  // value takes the next argument whatever it looks like.
  ASSERT_TRUE(ParseCommandLine({"--rigctld", "radio.lan:4532", "--offset", "-116000000", "--both",
                                "--interval", "100", "--kvt", "10.0.0.2:21000"},
                               &line, &error))
      << error;
  EXPECT_EQ(SourceKind::Rigctld, line.source);
  EXPECT_EQ("radio.lan", line.host);
  EXPECT_EQ(4532, line.port);
  EXPECT_EQ(-116000000, line.offsetHz);
  EXPECT_EQ(Direction::Both, line.direction);
  EXPECT_EQ(100u, line.intervalMs);
  EXPECT_EQ("10.0.0.2", line.kvtHost);
  EXPECT_EQ(21000, line.kvtPort);
}

TEST(CommandLineTest, MistakesAreNamed) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{}, "no source"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--rigctld"}, "--rigctld needs a value"},
      {{"--rigctld", "4532"}, "--rigctld 4532: expected HOST:PORT"},
      {{"--rigctld", "a:1", "--flrig"}, "--flrig: one source only"},
      {{"--udp", "0"}, "--udp 0: not a port number"},
      {{"--flrig", "host:99999"}, "--flrig host:99999: expected HOST:PORT"},
      {{"--udp", "--lead"}, "--lead: a logger's broadcast only tells"},
      {{"--rigctld", "a:1", "--lead", "--both"}, "--lead and --both"},
      {{"--rigctld", "a:1", "--offset", "12k"}, "--offset 12k: not a whole number"},
      {{"--rigctld", "a:1", "--offset", "9999999999"}, "--offset 9999999999:"},
      {{"--rigctld", "a:1", "--interval", "5"}, "--interval 5: not a number of milliseconds"},
      {{"--rigctld", "a:1", "--allow", "10.0.0.0/8"}, "--allow: for --udp only"},
      {{"--udp", "--allow", "10.0.0.5/8"}, "--allow 10.0.0.5/8:"},
      {{"--rigctld", "a:1", "--kvt", "x"}, "--kvt x: expected HOST:PORT"},
  };
  for (const auto& c : cases) {
    CommandLine line;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.arguments, &line, &error)) << c.error;
    // Each expected text is only the beginning of the message, so the explanation after it can be
    // reworded without touching the table.
    EXPECT_EQ(0u, error.find(c.error)) << error;
  }
}

}  // namespace
}  // namespace kvtfollow
