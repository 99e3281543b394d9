// kvt-web's memories and scan view over HTTP, against a fake KVTBridge and a station log of the
// test's own: the lists made, changed and deleted, the receiver's tuning stored and tuned back,
// files imported (as other programs write them, and hostile ones refused whole) and exported as
// the log holds them, read-only peers refused every change, a log that cannot be opened said, and
// the scan endpoints with and without a scanner.
#include "tools/kvt-web/memories_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/network.h"
#include "platform/process.h"
#include "tests/support/fake_kvtbridge.h"
#include "tests/support/temp_directory.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-scan/memories.h"
#include "tools/kvt-web/access_policy.h"
#include "tools/kvt-web/web_server.h"
#include "tools/station-log/station_log.h"

namespace {

using nlohmann::json;
using testing_support::FakeKvtBridge;

// Generous: the 32-bit programs may run emulated, the Windows ones under Wine.
constexpr auto kPatience = std::chrono::seconds(20);

// The lists as other programs write them, copied beside the test program at its build.
std::string DataFile(const std::string& name) {
  // The folder and the name are joined without a separator, so ExecutableDirectory has to hand
  // back a path that ends with one.
  return platform::ExecutableDirectory() + "kvt-scan-data/" + name;
}

// Binary mode keeps the file's own line ends on Windows, so the import receives the bytes as they
// are on disk. A file that cannot be opened gives an empty string rather than a failure here.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scanner that records what it is asked and refuses a start while one runs.
class RecordingScan : public kvtweb::ScanControl {
 public:
  // Refuses in every phase but idle, so a paused scan also counts as running. The reason it writes
  // names the list of the scan already running; the last scanner test expects exactly this text in
  // the HTTP error.
  bool Start(const kvtweb::ScanRequest& request, std::string* why) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.phase != kvtweb::ScanState::kIdle) {
      *why = "a scan of " + state_.list + " runs";
      return false;
    }
    // Kept only once the start is accepted, so a refused start leaves the earlier request to be
    // looked at. An empty list name here means that no start has come through.
    started = request;
    state_.phase = kvtweb::ScanState::kScanning;
    state_.list = request.list;
    return true;
  }
  // Sets the phase from the argument alone, whatever it was before, so a test pauses only after it
  // has started a scan.
  bool Pause(bool paused, std::string*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.phase = paused ? kvtweb::ScanState::kPaused : kvtweb::ScanState::kScanning;
    return true;
  }
  bool Skip(std::string*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++skips;
    return true;
  }
  // A fresh state clears the list's name together with the phase. Start depends on the default
  // phase being idle, both before the first scan and after a stop.
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = kvtweb::ScanState();
  }
  // Hands out a copy made under the lock, so the caller never looks at a state that is half
  // changed.
  kvtweb::ScanState State() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  // These two are public and read without the lock. The tests look at them only after the answer
  // to the request that set them has arrived.
  kvtweb::ScanRequest started;
  int skips = 0;

 private:
  std::mutex mutex_;
  kvtweb::ScanState state_;
};

// Each test runs a fake receiver bridge, a feed that polls it, and a web server on top of both.
// SetUp starts the first two; a test calls Serve itself, because some need the log, the fake or
// the access policy prepared beforehand. Requests go through client_, and LogList then reads the
// station log directly to see what the server really stored.
class MemoriesApiTest : public ::testing::Test {
 protected:
  // The fake comes before the feed, since the feed needs the port the fake was given. An ASSERT
  // that fails here skips the test body, but gtest still calls TearDown.
  void SetUp() override {
    ASSERT_TRUE(platform::NetStartup());
    // Each test has a folder and so a log of its own, which is why a test can expect the exact set
    // of lists, including none at all.
    dir_ = testing_support::MakeOwnTempDirectory("kvt-web-memories-test-");
    ASSERT_FALSE(dir_.empty());
    logPath_ = (dir_ / "station.db").string();
    ASSERT_TRUE(fake_.Start());
    kvtclient::FeedOptions feedOptions;
    feedOptions.kvtPort = fake_.Port();
    // A short polling interval, so that a value set in the fake shows in the feed soon and the
    // waits below stay brief.
    feedOptions.intervalMs = 20;
    feed_ = std::make_unique<kvtclient::ReceiverFeed>(feedOptions);
    feed_->Start();
  }
  // Taken down from the top: the server uses the feed, and the feed talks to the fake. The folder
  // goes last, when the server no longer has the log open, because Windows does not delete a file
  // that is in use.
  void TearDown() override {
    StopServer();
    // The feed is null when SetUp failed before making it.
    if (feed_) feed_->Stop();
    fake_.Stop();
    testing_support::RemoveOwnTempDirectory(dir_);
  }

  // Starts a server on the fixture's feed and points client_ at it. To serve again in the same
  // test, call StopServer first: assigning to a std::thread that is still joinable ends the
  // program.
  void Serve(kvtweb::AccessPolicy policy = kvtweb::AccessPolicy(),
             kvtweb::ScanControl* scan = nullptr, const std::string& logPath = "") {
    kvtweb::WebOptions options;
    // Port 0 lets the system choose a free one, so tests can run side by side. The number is known
    // only after Bind, which is why the client is made last, from server_->Port().
    options.port = 0;
    // An empty path stands for the fixture's own log; only the test of a log that cannot be opened
    // passes another.
    options.stationLogPath = logPath.empty() ? logPath_ : logPath;
    options.scan = scan;
    server_ = std::make_unique<kvtweb::WebServer>(*feed_, policy, options);
    ASSERT_TRUE(server_->Bind());
    // Serve blocks until Stop is called, so it has its own thread. Bind has already run on the
    // test's thread, where its ASSERT can report a port that was not obtained.
    serving_ = std::thread([this] { server_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // Longer than kPatience, so that a slow answer on an emulated machine is not taken for no
    // answer, which Parsed would report as status 0.
    client_->set_read_timeout(30, 0);
  }
  // Stop makes Serve return, the join waits for that, and only then is the server destroyed under
  // it. Both checks make a second call harmless: the read-only test stops its first server itself,
  // and TearDown calls this again.
  void StopServer() {
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  // The answer's body with its HTTP status as "status" (0: no answer).
  json Get(const std::string& path) {
    // Reading takes no token, unlike Post, which sends the server's own with each request.
    auto res = client_->Get(path);
    return Parsed(res);
  }
  // Sends the page's token unless `extra` names that header itself. httplib's headers are a
  // multimap, so a default is erased before its replacement goes in; otherwise a test that passes
  // an empty token would send two, the good one included.
  json Post(const std::string& path, const json& body, const httplib::Headers& extra = {},
            const char* type = "application/json") {
    httplib::Headers headers = {{"X-KVT-Web-Token", server_->Token()}};
    for (const auto& header : extra) headers.erase(header.first);
    headers.insert(extra.begin(), extra.end());
    return Parsed(client_->Post(path, headers, body.dump(), type));
  }
  // Always returns an object, so callers can index "status" and print the whole answer. A body
  // that is an array, plain text or no JSON at all is put under "text".
  static json Parsed(const httplib::Result& res) {
    if (!res) return json{{"status", 0}};
    // With false as its last argument the parser returns a discarded value instead of throwing;
    // that is no object, so the next line catches it.
    json body = json::parse(res->body, nullptr, false);
    if (!body.is_object()) body = json{{"text", res->body}};
    body["status"] = res->status;
    return body;
  }
  // Without a name the body has no "name" member at all, and the list is then called after the
  // file: "Calling.csv" becomes "Calling".
  json Import(const std::string& file, const std::string& text, const std::string& name = "") {
    json body{{"file", file}, {"text", text}};
    if (!name.empty()) body["name"] = name;
    return Post("/api/lists/import", body);
  }
  // The lists in the order the server gives them. An answer without "lists" yields an empty
  // vector, so a refusal shows in the status check rather than as an exception.
  std::vector<std::string> Names() {
    const json lists = Get("/api/lists");
    EXPECT_EQ(200, lists["status"]) << lists;
    return lists.value("lists", std::vector<std::string>());
  }
  // What the test itself reads from the log, as a second program would.
  kvtscan::MemoryList LogList(const std::string& name) {
    // Opens the log anew at each call, so it sees what was written to the file and not what the
    // server may hold in memory. It uses EXPECT because gtest's ASSERT works only in functions
    // that return void. After a failure the list comes back empty, and callers that use at(0) then
    // get an exception instead of undefined behaviour.
    std::string notice;
    stationlog::Status status;
    auto log = stationlog::StationLog::Open(logPath_, stationlog::OpenOptions(), &notice, &status);
    kvtscan::MemoryList list;
    EXPECT_TRUE(log) << status.message;
    if (log) {
      EXPECT_TRUE(log->LoadList(name, &list).ok());
    }
    return list;
  }
  // Polls the feed until it is connected and reports this frequency, or gives up with false after
  // kPatience. The steady clock keeps the limit right when the system's time is changed meanwhile.
  bool WaitForFrequency(int64_t hz) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const kvtclient::ReceiverState state = feed_->State();
      if (state.connected && state.frequency == hz) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::string logPath_;
  FakeKvtBridge fake_;
  std::unique_ptr<kvtclient::ReceiverFeed> feed_;
  std::unique_ptr<kvtweb::WebServer> server_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(MemoriesApiTest, ListsAreMadeFilledFromTheReceiverLockedOutAndDeleted) {
  Serve();
  // 9650000 is what the fake reports without being told. Adding the current channel takes its
  // values from the feed, so the feed must have heard from the receiver first.
  ASSERT_TRUE(WaitForFrequency(9650000));
  fake_.Set("BANDWIDTH", "8000");
  const json lists = Get("/api/lists");
  EXPECT_EQ(200, lists["status"]) << lists;
  EXPECT_EQ(json::array(), lists["lists"]);
  EXPECT_EQ(logPath_, lists["log"]);
  EXPECT_EQ(false, lists["readOnly"]);
  EXPECT_EQ(false, lists["scanner"]);

  EXPECT_EQ(200, Post("/api/lists/create", {{"name", "Nets"}})["status"]);
  // The same name a second time is a conflict, 409; an empty name is a bad request, 400.
  EXPECT_EQ(409, Post("/api/lists/create", {{"name", "Nets"}})["status"]);
  EXPECT_EQ(400, Post("/api/lists/create", {{"name", ""}})["status"]);

  // The feed reports the bandwidth once it has asked for it.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The loop gives up quietly at the deadline. The comparison of the whole channel further down
  // then fails and shows the bandwidth that was stored instead of 8000.
  while (feed_->State().bandwidth != 8000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  json added =
      Post("/api/lists/add-current", {{"list", "Nets"}, {"name", "Radio"}, {"group", "SW"}});
  EXPECT_EQ(200, added["status"]) << added;
  // The index is the new channel's place in its list, counted from 0, and is what the lockout,
  // remove and tune requests take.
  EXPECT_EQ(0, added["index"]);
  // Into a list not made yet: it is made.
  added = Post("/api/lists/add-current", {{"list", "New"}, {"name", "Again"}});
  EXPECT_EQ(200, added["status"]) << added;
  EXPECT_EQ((std::vector<std::string>{"Nets", "New"}), Names());

  json channels = Get("/api/lists/channels?name=Nets");
  ASSERT_EQ(200, channels["status"]) << channels;
  ASSERT_EQ(1u, channels["channels"].size());
  // The whole object is compared, so a member added to the answer fails here just as a missing or
  // wrong one does.
  EXPECT_EQ((json{{"frequency", 9650000},
                  {"mode", "AM"},
                  {"bandwidth", 8000},
                  {"name", "Radio"},
                  {"group", "SW"},
                  {"lockout", false},
                  {"priority", false}}),
            channels["channels"][0]);

  EXPECT_EQ(200, Post("/api/lists/lockout",
                      {{"list", "Nets"}, {"index", 0}, {"lockout", true}})["status"]);
  // Read from the log itself, so the flag is known to be stored and not only acknowledged.
  EXPECT_TRUE(LogList("Nets").channels.at(0).lockout);
  // The list has one channel, so index 1 is the first past its end: 404, for a thing that is not
  // there.
  EXPECT_EQ(404, Post("/api/lists/lockout",
                      {{"list", "Nets"}, {"index", 1}, {"lockout", true}})["status"]);
  EXPECT_EQ(400, Post("/api/lists/lockout", {{"list", "Nets"}, {"index", -1}})["status"]);

  // The refused removal comes first and the real one after it, which shows that the channel at
  // index 0 was left alone.
  EXPECT_EQ(404, Post("/api/lists/remove", {{"list", "Nets"}, {"index", 1}})["status"]);
  EXPECT_EQ(200, Post("/api/lists/remove", {{"list", "Nets"}, {"index", 0}})["status"]);
  // Removing its last channel leaves the list in place but empty; deleting it next still answers
  // 200.
  EXPECT_TRUE(LogList("Nets").channels.empty());

  EXPECT_EQ(200, Post("/api/lists/delete", {{"name", "Nets"}})["status"]);
  EXPECT_EQ(404, Post("/api/lists/delete", {{"name", "Nets"}})["status"]);
  // A deleted list is not the same as an empty one: its channels answer 404.
  EXPECT_EQ(404, Get("/api/lists/channels?name=Nets")["status"]);
  EXPECT_EQ((std::vector<std::string>{"New"}), Names());
}

TEST_F(MemoriesApiTest, AChannelIsTunedToWithItsModeAndBandwidth) {
  // The channels below lie at 118300000 and 121500000 Hz, so the fake is given an upper limit well
  // above both before anything is tuned.
  fake_.Set("MAX FREQ", "3500000000");
  Serve();
  ASSERT_TRUE(WaitForFrequency(9650000));
  kvtscan::MemoryList list{"Air", {}};
  kvtscan::Channel tower;
  tower.frequencyHz = 118300000;
  tower.mode = "AM";
  tower.bandwidthHz = 6000;
  tower.name = "Tower";
  kvtscan::Channel bare;
  bare.frequencyHz = 121500000;
  list.channels = {tower, bare};
  // The list goes in through the import request, as text in gqrx's format, so the channels tuned
  // to are those the server itself read and stored.
  ASSERT_EQ(
      200, Import("air.csv", kvtscan::WriteList(list.channels, kvtscan::ListFormat::kGqrxBookmarks),
                  "Air")["status"]);
  json tuned = Post("/api/lists/tune", {{"list", "Air"}, {"index", 0}});
  EXPECT_EQ("applied", tuned["result"]) << tuned;
  std::vector<std::string> lines = fake_.SetLines();
  // Guards the end() - 3 below, which would reach before the beginning of a shorter vector.
  ASSERT_GE(lines.size(), 3u);
  // The order matters as well as the values: frequency, then mode, then bandwidth.
  EXPECT_EQ((std::vector<std::string>{"SET FREQ 118300000", "SET MODE AM", "SET BANDWIDTH 6000"}),
            std::vector<std::string>(lines.end() - 3, lines.end()));
  // gqrx keeps a mode for every bookmark; a channel without a bandwidth sets only what it has.
  tuned = Post("/api/lists/tune", {{"list", "Air"}, {"index", 1}});
  EXPECT_EQ("applied", tuned["result"]) << tuned;
  // Index 3 is the fourth SET line since the fake started. Tuning to the first channel therefore
  // sent exactly three lines, and the second tuning begins with its frequency.
  EXPECT_EQ("SET FREQ 121500000", fake_.SetLines().at(3));
  // Two channels, at 0 and 1, so 2 is the first index past the end. A list that does not exist
  // gets the same 404.
  EXPECT_EQ(404, Post("/api/lists/tune", {{"list", "Air"}, {"index", 2}})["status"]);
  EXPECT_EQ(404, Post("/api/lists/tune", {{"list", "None"}, {"index", 0}})["status"]);
}

// Each file is read twice, once directly by kvtscan::ReadListFile and once by the server from the
// posted text. The name, the format and the channels in the log must agree between the two. Each
// list is then exported in both formats that can be written.
TEST_F(MemoriesApiTest, FilesAsTheirProgramsWriteThemAreImportedAndExportedAsTheLogHoldsThem) {
  Serve();
  const char* files[] = {"chirp-noaa-weather-alert.csv",
                         "chirp-us-aviation-frequencies.csv",
                         "chirp-us-calling-frequencies.csv",
                         "gqrx-bookmarks.csv",
                         "sdrsharp-frequencies.xml",
                         "sdrpp-frequency_manager_config.json",
                         "sdrpp-export.json"};
  for (const char* file : files) {
    kvtscan::MemoryList expected;
    kvtscan::ListFormat format;
    std::string error;
    // ASSERT, because without the expected list the comparisons that follow would mean nothing.
    ASSERT_TRUE(kvtscan::ReadListFile(DataFile(file), &expected, &format, &error)) << error;
    // As a browser sends it: the file's name without its folder, the text whole.
    const json imported = Import(file, ReadWhole(DataFile(file)));
    ASSERT_EQ(200, imported["status"]) << file << ": " << imported;
    EXPECT_EQ(expected.name, imported["name"]);
    EXPECT_EQ(kvtscan::FormatName(format), imported["format"]);
    const kvtscan::MemoryList stored = LogList(expected.name);
    EXPECT_EQ(expected.channels, stored.channels) << file;

    // Each list is exported in both formats, whichever program its file came from.
    for (const char* written : {"chirp", "gqrx"}) {
      auto res =
          client_->Get("/api/lists/export?name=" + httplib::detail::encode_url(expected.name) +
                       "&format=" + written);
      ASSERT_TRUE(res);
      ASSERT_EQ(200, res->status) << res->body;
      // Compared with what the writer makes of the stored channels, not with the imported file: a
      // list that came as XML or JSON goes out as CSV.
      EXPECT_EQ(kvtscan::WriteList(stored.channels, std::string(written) == "chirp"
                                                        ? kvtscan::ListFormat::kChirpCsv
                                                        : kvtscan::ListFormat::kGqrxBookmarks),
                res->body)
          << file << " as " << written;
      const std::string disposition = res->get_header_value("Content-Disposition");
      // rfind with position 0 can match only at the very start, so this tests the prefix without
      // searching the rest.
      EXPECT_EQ(0u, disposition.rfind("attachment; filename=\"", 0)) << disposition;
      // The prefix checked above is 22 characters long, so the search starts at the first
      // character of the file name and skips the space after "attachment;". With no slash,
      // backslash or space the name cannot point into another folder.
      EXPECT_EQ(std::string::npos, disposition.find_first_of("/\\ ", 22)) << disposition;
    }
  }
  // Seven files made seven lists, so no two of them ended under one name.
  EXPECT_EQ(7u, Names().size());
  // This format can be imported, but asking for it as an export is a bad request.
  EXPECT_EQ(400, Get("/api/lists/export?name=gqrx-bookmarks&format=sdrsharp")["status"]);
  EXPECT_EQ(404, Get("/api/lists/export?name=none&format=chirp")["status"]);
}

TEST_F(MemoriesApiTest, AHostileOrWrongFileIsRefusedWholeWithWhatIsWrong) {
  Serve();
  // A good file is imported first. It makes the name "Calling" taken for the 409 case, and shows
  // afterwards that the refusals left an existing list alone.
  const std::string good = ReadWhole(DataFile("chirp-us-calling-frequencies.csv"));
  ASSERT_EQ(200, Import("Calling.csv", good)["status"]);
  std::string badLine = good;
  badLine.insert(badLine.find('\n', badLine.find('\n') + 1) + 1, "9,Bad,x.y,,0,,,,,,,,,,,\n");
  // One refused import with its status and a piece of its error. An empty name leaves the list to
  // be called after the file. The cases sit at the edges where they can: the oversized text is a
  // single byte over kMaxImportBytes.
  struct Case {
    const char* what;
    std::string file, text, name;
    int status;
    const char* said;  // in the error
  } cases[] = {
      {"a bad frequency", "bad.csv", badLine, "", 422, "bad.csv line 3"},
      {"XML with a DOCTYPE", "f.xml",
       "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"y\">]><ArrayOfMemoryEntry/>", "", 422,
       "DOCTYPE"},
      {"no list format", "notes.txt", "just some words\n", "", 422, "notes.txt"},
      {"too long", "big.csv", std::string(kvtweb::kMaxImportBytes + 1, 'a'), "", 413, "KiB"},
      {"a list of that name", "Calling.csv", good, "", 409, "exists"},
      {"a name too long", "x.csv", good, std::string(300, 'n'), 400, "bytes"},
  };
  for (const Case& c : cases) {
    const json refused = Import(c.file, c.text, c.name);
    EXPECT_EQ(c.status, refused["status"]) << c.what << ": " << refused;
    // Only a piece of the error is looked for, so its wording may change as long as it still says
    // what was wrong.
    EXPECT_NE(std::string::npos, refused.value("error", std::string()).find(c.said))
        << c.what << ": " << refused;
  }
  // bad.csv has good lines before and after the bad one, yet no list was made from them: a file
  // goes in whole or not at all.
  EXPECT_EQ((std::vector<std::string>{"Calling"}), Names());
  EXPECT_EQ(400, Post("/api/lists/import", {{"file", "a.csv"}})["status"]);
  // Text that is not UTF-8 is no JSON string.
  EXPECT_EQ(400, Parsed(client_->Post("/api/lists/import", {{"X-KVT-Web-Token", server_->Token()}},
                                      "{\"file\": \"a.csv\", \"text\": \"Caf\xe9\"}",
                                      "application/json"))["status"]);
  EXPECT_EQ(400, Post("/api/lists/import", {{"file", "a.csv"}, {"text", 5}})["status"]);
}

TEST_F(MemoriesApiTest, EveryChangeNeedsThePagesTokenJSONAndThisSite) {
  Serve();
  // No list "A" exists and this server has no scanner, yet the expected answers are 403 and 415,
  // never 404 or 503. The request's origin, token and type are therefore judged before anything it
  // asks for.
  const std::vector<std::pair<std::string, json>> changes = {
      {"/api/lists/create", {{"name", "A"}}},
      {"/api/lists/delete", {{"name", "A"}}},
      {"/api/lists/add-current", {{"list", "A"}}},
      {"/api/lists/remove", {{"list", "A"}, {"index", 0}}},
      {"/api/lists/lockout", {{"list", "A"}, {"index", 0}, {"lockout", true}}},
      {"/api/lists/tune", {{"list", "A"}, {"index", 0}}},
      {"/api/lists/import", {{"file", "a.csv"}, {"text", "Location,Name,Frequency\n"}}},
      {"/api/scan/start", {{"list", "A"}}},
      {"/api/scan/pause", {{"paused", true}}},
      {"/api/scan/skip", json::object()},
      {"/api/scan/stop", json::object()},
  };
  // Each row spoils one thing and leaves the rest right, so its status comes from that one thing.
  // The headers replace or join the defaults in Post. "text/plain" is refused because a page from
  // another site can post it without the browser asking the server first.
  struct Refusal {
    const char* what;
    httplib::Headers headers;
    const char* type;
    int status;
  } refusals[] = {
      {"no token", {{"X-KVT-Web-Token", ""}}, "application/json", 403},
      {"a form's type", {}, "text/plain", 415},
      {"another site", {{"Origin", "http://evil.example"}}, "application/json", 403},
      {"a foreign host name", {{"Host", "evil.example"}}, "application/json", 403},
  };
  for (const auto& change : changes) {
    for (const Refusal& r : refusals) {
      const json refused = Post(change.first, change.second, r.headers, r.type);
      EXPECT_EQ(r.status, refused["status"]) << change.first << " with " << r.what << refused;
    }
  }
  // Creating and importing were among the requests, so a list would be here if just one of them
  // had gone through.
  EXPECT_TRUE(Names().empty());
}

TEST_F(MemoriesApiTest, AReadOnlyPeerWatchesAndChangesNothing) {
  // The list is made while changes are still allowed; the second server, read-only, then opens the
  // same log. ASSERT stops the test if the import failed, as the checks below need that list.
  ASSERT_EQ(200, [this] {
    Serve();
    return Import("Calling.csv", ReadWhole(DataFile("chirp-us-calling-frequencies.csv")));
  }()["status"]);
  // The first server has to end before Serve is called again, since its thread is still joinable.
  StopServer();
  RecordingScan scan;
  kvtweb::AccessPolicy policy;
  policy.SetReadOnly(true);
  Serve(policy, &scan);
  const json lists = Get("/api/lists");
  EXPECT_EQ(true, lists["readOnly"]) << lists;
  EXPECT_EQ(true, lists["scanner"]);
  EXPECT_EQ(200, Get("/api/lists/channels?name=Calling")["status"]);
  EXPECT_EQ(200, Get("/api/hits")["status"]);
  EXPECT_EQ(200, Get("/api/scan")["status"]);
  // Exporting only reads the log, so it stays open to a peer that may not change anything.
  EXPECT_EQ(200, client_->Get("/api/lists/export?name=Calling&format=chirp")->status);
  // Posted with the valid token and the right type, so being read-only is the only ground for
  // refusal, which the error text confirms.
  const std::vector<std::pair<std::string, json>> changes = {
      {"/api/set", {{"name", "frequency"}, {"value", "7100000"}}},
      {"/api/lists/create", {{"name", "A"}}},
      {"/api/lists/delete", {{"name", "Calling"}}},
      {"/api/lists/lockout", {{"list", "Calling"}, {"index", 0}, {"lockout", true}}},
      {"/api/lists/tune", {{"list", "Calling"}, {"index", 0}}},
      {"/api/lists/import", {{"file", "b.csv"}, {"text", "Location,Name,Frequency\n"}}},
      {"/api/scan/start", {{"list", "Calling"}}},
      {"/api/scan/stop", json::object()},
  };
  for (const auto& change : changes) {
    const json refused = Post(change.first, change.second);
    EXPECT_EQ(403, refused["status"]) << change.first << refused;
    EXPECT_NE(std::string::npos, refused.value("error", std::string()).find("read-only"));
  }
  EXPECT_EQ((std::vector<std::string>{"Calling"}), Names());
  EXPECT_FALSE(LogList("Calling").channels.at(0).lockout);
  // Neither the direct set nor the tune request reached the receiver. It also shows that the
  // feed's own polling sends no SET.
  EXPECT_TRUE(fake_.SetLines().empty());
  EXPECT_EQ("", scan.started.list);
}

TEST_F(MemoriesApiTest, ALogThatCannotBeOpenedIsSaidAndNothingElseStops) {
  // Its folder is a file: neither it nor the log can be made.
  const std::string blocker = (dir_ / "not-a-folder").string();
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // server looks for its folder.
  std::ofstream(blocker) << "x";
  // Serve still has to succeed: a log that cannot be opened is reported by the requests that need
  // it, not by a server that does not start.
  Serve(kvtweb::AccessPolicy(), nullptr, blocker + "/station.db");
  for (const char* path : {"/api/lists", "/api/lists/channels?name=A", "/api/hits",
                           "/api/lists/export?name=A&format=chirp"}) {
    const json refused = Get(path);
    EXPECT_EQ(503, refused["status"]) << path;
    EXPECT_NE(std::string::npos, refused.value("error", std::string()).find("station log"))
        << path << refused;
  }
  EXPECT_EQ(503, Post("/api/lists/create", {{"name", "A"}})["status"]);
  // The receiver's part of the page goes on.
  EXPECT_EQ(200, client_->Get("/api/state")->status);
}

// The hits are written directly to the log before the server starts, and the inner block closes
// that log again.
TEST_F(MemoriesApiTest, HitsAreTheStationLogsWhoeverWroteThem) {
  {
    std::string notice;
    stationlog::Status status;
    auto log = stationlog::StationLog::Open(logPath_, stationlog::OpenOptions(), &notice, &status);
    ASSERT_TRUE(log) << status.message;
    // The hits start one second apart, at 1700000000000, 1700000001000 and 1700000002000, and each
    // lasts 500 ms. Frequencies that differ by 1 Hz tell them apart.
    for (int i = 0; i < 3; ++i) {
      stationlog::Hit hit;
      hit.startMs = 1700000000000LL + i * 1000;
      hit.endMs = hit.startMs + 500;
      hit.frequencyHz = 118300000 + i;
      hit.channel = "Tower";
      hit.mode = "AM";
      hit.peakDbm = -60.5;
      hit.meanDbm = -70;
      hit.list = "Air";
      ASSERT_TRUE(log->AddHit(hit).ok());
    }
  }
  Serve();
  // Exactly the start of the second hit. Two hits come back, so the bound includes its own value,
  // and the one at index 0 is the earlier of the two.
  json hits = Get("/api/hits?since=1700000001000");
  ASSERT_EQ(200, hits["status"]) << hits;
  ASSERT_EQ(2u, hits["hits"].size());
  EXPECT_EQ(false, hits["more"]);
  EXPECT_EQ((json{{"start", 1700000001000LL},
                  {"end", 1700000001500LL},
                  {"frequency", 118300001},
                  {"channel", "Tower"},
                  {"mode", "AM"},
                  {"peak", -60.5},
                  {"mean", -70.0},
                  {"list", "Air"}}),
            hits["hits"][0]);
  // A day back by default: these are older.
  EXPECT_EQ(0u, Get("/api/hits")["hits"].size());
  EXPECT_EQ(400, Get("/api/hits?since=soon")["status"]);
}

TEST_F(MemoriesApiTest, WithoutAScannerTheScanSaysSo) {
  Serve();
  const json state = Get("/api/scan");
  EXPECT_EQ(503, state["status"]);
  EXPECT_EQ("no scanner in this program", state["error"]);
  // The same body goes to all four. The token and type are right, so 503 can come only from the
  // scanner that is not there.
  for (const char* path :
       {"/api/scan/start", "/api/scan/pause", "/api/scan/skip", "/api/scan/stop"}) {
    const json refused = Post(path, {{"list", "A"}});
    EXPECT_EQ(503, refused["status"]) << path;
    EXPECT_EQ("no scanner in this program", refused["error"]) << path;
  }
}

TEST_F(MemoriesApiTest, AScannerGivenTakesThePagesControls) {
  RecordingScan scan;
  Serve(kvtweb::AccessPolicy(), &scan);
  // Every setting has a value of its own, so two that were swapped on the way would show in the
  // checks below.
  json started = Post("/api/scan/start", {{"list", "Air"},
                                          {"group", "Tower"},
                                          {"threshold", -90},
                                          {"hysteresis", 5},
                                          {"hangMs", 3000},
                                          {"dwellMs", 10000},
                                          {"lockoutHits", true}});
  EXPECT_EQ(200, started["status"]) << started;
  // The answer to a control carries the scan's state after it, so the page need not ask again.
  EXPECT_EQ("scanning", started["phase"]);
  EXPECT_EQ("Air", scan.started.list);
  EXPECT_EQ("Tower", scan.started.group);
  EXPECT_EQ(-90, scan.started.thresholdDbm);
  EXPECT_EQ(5u, scan.started.hysteresisDb);
  EXPECT_EQ(3000u, scan.started.hangMs);
  EXPECT_EQ(10000u, scan.started.dwellMs);
  EXPECT_TRUE(scan.started.lockoutHits);
  const json again = Post("/api/scan/start", {{"list", "Other"}});
  EXPECT_EQ(409, again["status"]);
  // The text is RecordingScan's own reason, passed on unchanged as the error.
  EXPECT_EQ("a scan of Air runs", again["error"]);
  EXPECT_EQ("paused", Post("/api/scan/pause", {{"paused", true}})["phase"]);
  EXPECT_EQ("paused", Get("/api/scan")["phase"]);
  EXPECT_EQ(200, Post("/api/scan/skip", json::object())["status"]);
  EXPECT_EQ(1, scan.skips);
  // Stopping also makes the scanner ready for the next part: a scan still running would refuse any
  // start, good or bad.
  EXPECT_EQ("idle", Post("/api/scan/stop", json::object())["phase"]);
  // Values out of bounds never reach the scanner.
  for (const json& bad :
       {json{{"list", "Air"}, {"threshold", 5}}, json{{"list", "Air"}, {"hangMs", -1}},
        json{{"list", ""}}, json{{"list", "Air"}, {"lockoutHits", "yes"}}}) {
    EXPECT_EQ(400, Post("/api/scan/start", bad)["status"]) << bad;
  }
  // A bad request that had reached Start would have left the phase at scanning, since the scanner
  // was idle.
  EXPECT_EQ("idle", Get("/api/scan")["phase"]);
}

TEST(AccessPolicyTest, PeersThatOnlyWatch) {
  kvtweb::AccessPolicy policy;
  std::vector<allowlist::Network> networks;
  std::string why;
  // ASSERT, because networks[0] below needs at least one parsed network.
  ASSERT_TRUE(allowlist::ParseNetworks("192.168.1.0/24", &networks, &why)) << why;
  // The same network is first admitted and then limited to watching. Being let in and being
  // allowed to change are separate questions, asked with AdmitsPeer and MayChange.
  policy.Allow(networks[0]);
  policy.WatchOnly(networks[0]);
  // The machine itself may change things without being on any list.
  EXPECT_TRUE(policy.MayChange("127.0.0.1"));
  EXPECT_FALSE(policy.MayChange("192.168.1.20"));
  EXPECT_TRUE(policy.AdmitsPeer("192.168.1.20"));  // admitted, to watch
  // Text that does not parse as an address gets the answer of a peer that may not change anything.
  EXPECT_FALSE(policy.MayChange("not an address"));
  // Read-only for the whole program outranks the exception for the machine itself.
  policy.SetReadOnly(true);
  EXPECT_FALSE(policy.MayChange("127.0.0.1"));
}

}  // namespace
