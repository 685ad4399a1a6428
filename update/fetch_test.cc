#include "update/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "testing/http_server.h"
#include "testing/test_util.h"

namespace drevix::update {
namespace {

using testing::Bytes;
using testing::HttpServer;
using testing::Misbehaviour;
using testing::TempDir;
using Kind = Misbehaviour::Kind;

constexpr size_t kFileSize = 300000;

// A release folder with one file and a scratch file to fetch into.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.file("source").c_str(), 0755);
    mkdir(dir_.file("source/objects").c_str(), 0755);
    content_ = testing::randomBytes(kFileSize, 7);
    testing::writeFile(dir_.file("source/objects/file"), content_);
    out_.reset(open(dir_.file("out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out_);
  }

  std::unique_ptr<Source> openOrFail(const std::string& location, const FetchOptions& options = {}) {
    std::unique_ptr<Source> source;
    Error error = openSource(location, options, source);
    EXPECT_TRUE(error.ok()) << error.detail();
    return source;
  }

  FetchRequest request(uint64_t maxBytes = kFileSize) {
    FetchRequest request;
    request.name = "objects/file";
    request.maxBytes = maxBytes;
    request.progress = [this](uint64_t received) { progress_ = received; };
    return request;
  }

  Bytes fetched() { return testing::readFile(dir_.file("out")); }

  void prefill(const Bytes& bytes) {
    ASSERT_EQ(ftruncate(out_.get(), 0), 0);
    ASSERT_TRUE(writeAllAt(out_.get(), 0, bytes.data(), bytes.size()));
  }

  TempDir dir_;
  Bytes content_;
  UniqueFd out_;
  uint64_t progress_ = 0;
};

TEST_F(FetchTest, ReadsAFileWholeFromEveryKindOfSource) {
  HttpServer server(dir_.path());
  for (const std::string& location :
       {dir_.file("source"), "file://" + dir_.file("source"), server.url() + "/source", server.url() + "/source/"}) {
    prefill(testing::bytesOf("stale bytes past the file's end are cut away"));
    ASSERT_EQ(ftruncate(out_.get(), kFileSize + 1000), 0);
    std::unique_ptr<Source> source = openOrFail(location);
    ASSERT_TRUE(source);
    FetchRequest asked = request();
    asked.size = kFileSize;
    FetchResult result;
    Error error = source->fetch(asked, out_.get(), result);
    ASSERT_TRUE(error.ok()) << location << ": " << error.detail();
    EXPECT_EQ(result.size, kFileSize) << location;
    EXPECT_EQ(result.received, kFileSize) << location;
    EXPECT_FALSE(result.restarted) << location;
    EXPECT_EQ(progress_, kFileSize) << location;
    EXPECT_EQ(fetched(), content_) << location;
  }
}

TEST_F(FetchTest, RefusesNamesThatLeaveTheSourceBeforeAskingForThem) {
  HttpServer server(dir_.path());
  testing::writeFile(dir_.file("secret"), "outside");
  for (const std::string& location : {dir_.file("source"), server.url() + "/source"}) {
    std::unique_ptr<Source> source = openOrFail(location);
    ASSERT_TRUE(source);
    for (const char* name : {"../secret", "/etc/passwd", "objects/../../secret", "objects//file", "", "objects/"}) {
      FetchRequest asked = request();
      asked.name = name;
      FetchResult result;
      EXPECT_EQ(source->fetch(asked, out_.get(), result).code(), ErrorCode::kInvalidArgument) << location << " " << name;
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fetched().empty());
}

TEST_F(FetchTest, LocalSourceRefusesWhatIsNotARegularFileBelowIt) {
  testing::writeFile(dir_.file("secret"), "outside");
  ASSERT_EQ(symlink("../../secret", dir_.file("source/objects/outward").c_str()), 0);
  ASSERT_EQ(symlink("file", dir_.file("source/objects/inward").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.file("source/objects/fifo").c_str(), 0600), 0);
  std::unique_ptr<Source> source = openOrFail(dir_.file("source"));
  ASSERT_TRUE(source);
  for (const char* name : {"objects/outward", "objects/fifo", "objects", "objects/missing", "objects/file/x"}) {
    FetchRequest asked = request();
    asked.name = name;
    FetchResult result;
    EXPECT_EQ(source->fetch(asked, out_.get(), result).code(), ErrorCode::kNotInSource) << name;
  }
  EXPECT_TRUE(fetched().empty());
  FetchRequest asked = request();
  asked.name = "objects/inward";
  FetchResult result;
  EXPECT_TRUE(source->fetch(asked, out_.get(), result).ok());
  EXPECT_EQ(fetched(), content_);
}

TEST_F(FetchTest, SourcesThatCannotBeOpened) {
  struct Case {
    std::string location;
    ErrorCode code;
  } cases[] = {
      {dir_.file("missing"), ErrorCode::kUnreachable},
      {dir_.file("source/objects/file"), ErrorCode::kUnreachable},
      {"file://" + dir_.file("missing"), ErrorCode::kUnreachable},
      {"ftp://127.0.0.1/release", ErrorCode::kInvalidArgument},
      {"file://elsewhere/release", ErrorCode::kInvalidArgument},
      {"file:///a%00b", ErrorCode::kInvalidArgument},
      {"http://127.0.0.1/release?x=1", ErrorCode::kInvalidArgument},
      {"", ErrorCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Source> source;
    EXPECT_EQ(openSource(c.location, {}, source).code(), c.code) << c.location;
    EXPECT_FALSE(source) << c.location;
  }
}

TEST_F(FetchTest, SizeCapAndExpectedSizeHoldWhateverTheSourceSends) {
  HttpServer server(dir_.path());
  const uint64_t cap = kFileSize - 1;
  struct Case {
    const char* what;
    Misbehaviour odd;
    std::optional<uint64_t> size;
    uint64_t maxBytes;
    ErrorCode code;
  } cases[] = {
      {"a file over its cap", {}, std::nullopt, cap, ErrorCode::kTooLarge},
      {"a file over its expected size", {}, kFileSize - 1, kFileSize, ErrorCode::kTooLarge},
      {"an endless body", {Kind::kEndless}, std::nullopt, cap, ErrorCode::kTooLarge},
      {"a length over the cap", {Kind::kWrongLength, 1 << 30}, std::nullopt, cap, ErrorCode::kTooLarge},
      {"a length too short", {Kind::kWrongLength, 1000}, kFileSize, kFileSize, ErrorCode::kTruncated},
      {"a length too long", {Kind::kWrongLength, kFileSize + 1}, kFileSize, kFileSize + 1, ErrorCode::kUnreachable},
      {"a dropped connection", {Kind::kDropAfter, 1000}, kFileSize, kFileSize, ErrorCode::kUnreachable},
      {"a missing file", {Kind::kStatus, 0, 404}, std::nullopt, cap, ErrorCode::kNotInSource},
      {"a failing server", {Kind::kStatus, 0, 500}, std::nullopt, cap, ErrorCode::kUnreachable},
      {"a redirect to a local file", {Kind::kRedirect, 0, 0, "file:///etc/passwd"}, std::nullopt, cap,
       ErrorCode::kUnreachable},
      {"a redirect loop", {Kind::kRedirect, 0, 0, "/source/objects/file"}, std::nullopt, kFileSize,
       ErrorCode::kUnreachable},
  };
  for (const Case& c : cases) {
    server.misbehave("/source/objects/file", c.odd);
    std::unique_ptr<Source> source = openOrFail(server.url() + "/source");
    ASSERT_TRUE(source);
    prefill({});
    FetchRequest asked = request(c.maxBytes);
    asked.size = c.size;
    FetchResult result;
    Error error = source->fetch(asked, out_.get(), result);
    EXPECT_EQ(error.code(), c.code) << c.what << ": " << error.detail();
    EXPECT_LE(fetched().size(), c.size.value_or(c.maxBytes)) << c.what;
  }
}

TEST_F(FetchTest, LocalFileOverItsCapIsRefused) {
  std::unique_ptr<Source> source = openOrFail(dir_.file("source"));
  ASSERT_TRUE(source);
  FetchResult result;
  EXPECT_EQ(source->fetch(request(kFileSize - 1), out_.get(), result).code(), ErrorCode::kTooLarge);
  FetchRequest asked = request();
  asked.size = kFileSize + 1;
  asked.maxBytes = kFileSize + 1;
  EXPECT_EQ(source->fetch(asked, out_.get(), result).code(), ErrorCode::kTruncated);
}

TEST_F(FetchTest, FollowsRedirectsWithinHttp) {
  HttpServer server(dir_.path());
  server.misbehave("/old/file", {Kind::kRedirect, 0, 0, "/source/objects/file"});
  ASSERT_EQ(mkdir(dir_.file("old").c_str(), 0755), 0);
  std::unique_ptr<Source> source = openOrFail(server.url() + "/old");
  ASSERT_TRUE(source);
  FetchRequest asked = request();
  asked.name = "file";
  FetchResult result;
  Error error = source->fetch(asked, out_.get(), result);
  ASSERT_TRUE(error.ok()) << error.detail();
  EXPECT_EQ(fetched(), content_);
}

TEST_F(FetchTest, ResumesABrokenOffTransferWithARange) {
  HttpServer server(dir_.path());
  Misbehaviour drop{Kind::kDropAfter, 100000};
  drop.times = 1;
  server.misbehave("/source/objects/file", drop);
  std::unique_ptr<Source> source = openOrFail(server.url() + "/source");
  ASSERT_TRUE(source);
  FetchRequest asked = request();
  asked.size = kFileSize;
  FetchResult result;
  ASSERT_EQ(source->fetch(asked, out_.get(), result).code(), ErrorCode::kUnreachable);
  EXPECT_EQ(fetched(), Bytes(content_.begin(), content_.begin() + 100000));

  asked.resumeFrom = 100000;
  Error error = source->fetch(asked, out_.get(), result);
  ASSERT_TRUE(error.ok()) << error.detail();
  EXPECT_EQ(fetched(), content_);
  EXPECT_EQ(result.received, kFileSize - 100000);
  EXPECT_EQ(progress_, kFileSize - 100000);
  EXPECT_FALSE(result.restarted);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/source/objects/file", "/source/objects/file Range: bytes=100000-"}));
}

TEST_F(FetchTest, StartsAgainWhereTheSourceCannotResume) {
  HttpServer server(dir_.path());
  testing::writeFile(dir_.file("source/small"), "small now");
  server.misbehave("/source/objects/file", {Kind::kIgnoreRange});
  struct Case {
    std::string location;
    const char* name;
    Bytes expected;
  } cases[] = {
      {server.url() + "/source", "objects/file", content_},  // 200 to a range request
      {server.url() + "/source", "small", testing::bytesOf("small now")},  // 416: the file shrank
      {dir_.file("source"), "small", testing::bytesOf("small now")},
  };
  for (const Case& c : cases) {
    // What an earlier read left: not this file's start, and longer than it.
    prefill(Bytes(kFileSize + 10, 'x'));
    std::unique_ptr<Source> source = openOrFail(c.location);
    ASSERT_TRUE(source);
    FetchRequest asked = request(kFileSize + 10);
    asked.name = c.name;
    asked.resumeFrom = 50000;
    FetchResult result;
    Error error = source->fetch(asked, out_.get(), result);
    ASSERT_TRUE(error.ok()) << c.location << "/" << c.name << ": " << error.detail();
    EXPECT_TRUE(result.restarted) << c.name;
    EXPECT_EQ(result.size, c.expected.size()) << c.name;
    EXPECT_EQ(fetched(), c.expected) << c.location << "/" << c.name;
  }
}

TEST_F(FetchTest, RefusesAPartThatWasNotAskedFor) {
  HttpServer server(dir_.path());
  server.misbehave("/source/objects/file", {Kind::kWrongRange});
  std::unique_ptr<Source> source = openOrFail(server.url() + "/source");
  ASSERT_TRUE(source);
  const Bytes held(content_.begin(), content_.begin() + 1000);
  prefill(held);
  FetchRequest asked = request();
  asked.resumeFrom = 1000;
  FetchResult result;
  Error error = source->fetch(asked, out_.get(), result);
  EXPECT_EQ(error.code(), ErrorCode::kUnreachable) << error.detail();
  EXPECT_EQ(fetched(), held);
}

TEST_F(FetchTest, GivesUpOnAStalledServer) {
  HttpServer server(dir_.path());
  server.misbehave("/source/objects/file", {Kind::kStall});
  FetchOptions options;
  options.lowSpeedBytesPerSecond = 1;
  options.lowSpeedSeconds = 1;
  std::unique_ptr<Source> source = openOrFail(server.url() + "/source", options);
  ASSERT_TRUE(source);
  FetchResult result;
  Error error = source->fetch(request(), out_.get(), result);
  EXPECT_EQ(error.code(), ErrorCode::kUnreachable) << error.detail();
  EXPECT_TRUE(fetched().empty());
}

// However slowly the bytes come, or none at all, a transfer ends within its
// time limit: the base alone for a file of unknown size, the base and its
// size at the slowest rate allowed for one of known size.
TEST_F(FetchTest, TransfersEndWithinTheirTimeLimit) {
  HttpServer server(dir_.path());
  struct Case {
    const char* what;
    std::string location;
    Misbehaviour odd;
    std::optional<uint64_t> size;
    uint64_t timeLimitMs;
  } cases[] = {
      {"a local file past a time limit of nothing", dir_.file("source"), {}, std::nullopt, 0},
      {"a trickle of unknown size", server.url() + "/source", {Kind::kTrickle, 200}, std::nullopt, 500},
      {"a trickle of known size", server.url() + "/source", {Kind::kTrickle, 200}, kFileSize, 0},
      {"a server that sends nothing", server.url() + "/source", {Kind::kStall}, std::nullopt, 500},
  };
  for (const Case& c : cases) {
    server.misbehave("/source/objects/file", c.odd);
    FetchOptions options;
    options.timeLimitMs = c.timeLimitMs;
    options.minBytesPerSecond = 1000000;  // 0.3 s for the file
    std::unique_ptr<Source> source = openOrFail(c.location, options);
    ASSERT_TRUE(source);
    FetchRequest asked = request();
    asked.size = c.size;
    FetchResult result;
    Error error = source->fetch(asked, out_.get(), result);
    EXPECT_EQ(error.code(), ErrorCode::kUnreachable) << c.what << ": " << error.detail();
    EXPECT_NE(error.detail().find(": the transfer took too long (more than "), std::string::npos) << error.detail();
  }
}

// A transfer that hangs, or one under way, ends with kCancelled once
// another thread sets the cancel flag, from every kind of source.
TEST_F(FetchTest, TransfersEndWhenCancelled) {
  HttpServer server(dir_.path());
  server.misbehave("/source/objects/file", {Kind::kStall, 1000});
  struct Case {
    const char* what;
    std::string location;
    bool setBefore;  // else set while the transfer hangs
  } cases[] = {
      {"a local file", dir_.file("source"), true},
      {"an HTTP transfer", server.url() + "/source", true},
      {"a stalled HTTP transfer", server.url() + "/source", false},
  };
  for (const Case& c : cases) {
    std::atomic<bool> cancel{c.setBefore};
    FetchOptions options;
    options.cancel = &cancel;
    std::unique_ptr<Source> source = openOrFail(c.location, options);
    ASSERT_TRUE(source);
    FetchRequest asked = request();
    // Set by another thread once the first bytes of the stalled body are in.
    std::thread setter;
    asked.progress = [&](uint64_t received) {
      if (!c.setBefore && received > 0 && !setter.joinable()) setter = std::thread([&cancel] { cancel = true; });
    };
    FetchResult result;
    Error error = source->fetch(asked, out_.get(), result);
    if (setter.joinable()) setter.join();
    EXPECT_EQ(error.code(), ErrorCode::kCancelled) << c.what << ": " << error.detail();
    EXPECT_EQ(error.detail(), "the update was cancelled") << c.what;
  }
}

TEST_F(FetchTest, UnreachableSources) {
  HttpServer plain(dir_.path());
  std::string gone;
  {
    HttpServer server(dir_.path());
    gone = server.url();
  }
  FetchOptions quick;
  quick.connectTimeoutMs = 1000;
  quick.lowSpeedBytesPerSecond = 1;
  quick.lowSpeedSeconds = 1;
  // A server that has gone, and one that does not speak TLS to an https URL.
  for (const std::string& location : {gone + "/source", "https" + plain.url().substr(4) + "/source"}) {
    std::unique_ptr<Source> source = openOrFail(location, quick);
    ASSERT_TRUE(source);
    FetchResult result;
    Error error = source->fetch(request(), out_.get(), result);
    EXPECT_EQ(error.code(), ErrorCode::kUnreachable) << location << ": " << error.detail();
    EXPECT_TRUE(fetched().empty()) << location;
  }
}

// Several files of one batch, each into its own descriptor.
class FetchAllTest : public FetchTest {
 protected:
  static constexpr int kFiles = 12;

  void SetUp() override {
    FetchTest::SetUp();
    for (int i = 0; i < kFiles; ++i) {
      contents_.push_back(testing::randomBytes(20000 + 1000 * i, 100 + i));
      testing::writeFile(dir_.file("source/objects/" + std::to_string(i)), contents_.back());
    }
  }

  // A job for each file, its descriptor opened as it starts.
  std::vector<FetchJob> jobs() {
    std::vector<FetchJob> jobs(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      jobs[i].request.name = "objects/" + std::to_string(i);
      jobs[i].request.maxBytes = contents_[i].size();
      jobs[i].request.size = contents_[i].size();
    }
    return jobs;
  }

  FetchHooks hooks() {
    outs_.clear();
    outs_.resize(kFiles);
    FetchHooks hooks;
    hooks.start = [this](FetchJob& job) {
      const std::string name = job.request.name.substr(8);
      outs_[std::stoi(name)].reset(open(dir_.file("out" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      job.fd = outs_[std::stoi(name)].get();
      return Error{};
    };
    hooks.done = [this](FetchJob& job) {
      done_.push_back(job.request.name);
      return Error{};
    };
    return hooks;
  }

  Bytes out(int i) { return testing::readFile(dir_.file("out" + std::to_string(i))); }

  std::vector<Bytes> contents_;
  std::vector<UniqueFd> outs_;
  std::vector<std::string> done_;
};

// Over HTTP/1.1 a batch keeps six requests in flight, on six connections
// (the server holds every answer until six are open), and no more.
TEST_F(FetchAllTest, BringsEveryFileExactlyWithSeveralRequestsInFlight) {
  HttpServer server(dir_.path());
  for (int i = 0; i < kFiles; ++i) server.misbehave("/source/objects/" + std::to_string(i), {Kind::kHold, 6});
  for (const std::string& location : {dir_.file("source"), server.url() + "/source"}) {
    std::unique_ptr<Source> source = openOrFail(location);
    ASSERT_TRUE(source);
    done_.clear();
    std::vector<FetchJob> batch = jobs();
    Error error = source->fetchAll(batch, hooks());
    ASSERT_TRUE(error.ok()) << location << ": " << error.detail();
    EXPECT_EQ(done_.size(), static_cast<size_t>(kFiles)) << location;
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_TRUE(batch[i].ended && batch[i].error.ok()) << location << " " << i;
      EXPECT_EQ(batch[i].result.size, contents_[i].size()) << location << " " << i;
      EXPECT_EQ(out(i), contents_[i]) << location << " " << i;
    }
  }
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(server.mostAtOnce(), 6);
}

TEST_F(FetchAllTest, TheFirstFailureIsTheBatchsAndNoJobStartsAfterIt) {
  HttpServer server(dir_.path());
  struct Case {
    const char* what;
    Misbehaviour odd;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"a missing file", {Kind::kStatus, 0, 404}, ErrorCode::kNotInSource,
       "/source/objects/3: the server answered 404"},
      {"an endless file", {Kind::kEndless}, ErrorCode::kTooLarge, "/source/objects/3 has more than 23000 bytes"},
      {"a dropped connection", {Kind::kDropAfter, 100}, ErrorCode::kUnreachable, "/source/objects/3: transfer closed"},
  };
  // The other files come a few bytes a second, so that the one that fails
  // is the first to end, however slow the machine.
  for (int i = 0; i < kFiles; ++i) server.misbehave("/source/objects/" + std::to_string(i), {Kind::kTrickle, 10});
  for (const Case& c : cases) {
    server.misbehave("/source/objects/3", c.odd);
    std::unique_ptr<Source> source = openOrFail(server.url() + "/source");
    ASSERT_TRUE(source);
    std::vector<FetchJob> batch = jobs();
    const size_t before = server.requests().size();
    Error error = source->fetchAll(batch, hooks());
    EXPECT_EQ(error.code(), c.code) << c.what << ": " << error.detail();
    EXPECT_NE(error.detail().find(c.message), std::string::npos) << c.what << ": " << error.detail();
    EXPECT_EQ(batch[3].error.code(), c.code) << c.what;
    // Six at a time: the batch stopped before the last ones were asked for.
    EXPECT_LT(server.requests().size() - before, static_cast<size_t>(kFiles)) << c.what;
    EXPECT_FALSE(batch[kFiles - 1].ended) << c.what;
  }
  // A hook's error ends the batch too.
  for (int i = 0; i < kFiles; ++i) server.misbehave("/source/objects/" + std::to_string(i), {});
  std::unique_ptr<Source> source = openOrFail(server.url() + "/source");
  std::vector<FetchJob> batch = jobs();
  FetchHooks refusing = hooks();
  refusing.done = [](FetchJob& job) { return Error{ErrorCode::kNotAuthentic, job.request.name + " is not it"}; };
  EXPECT_EQ(source->fetchAll(batch, refusing).code(), ErrorCode::kNotAuthentic);
}

// A server may compress what it sends; the cap is of the file's bytes as
// they arrive decoded, so a small body that inflates without end is cut
// at the cap. A resumed file asks its range of the bytes as they are.
TEST_F(FetchAllTest, CapsHoldOnDecodedBytesAndARangeIsOfTheBytesAsTheyAre) {
  HttpServer server(dir_.path());
  server.misbehave("/source/objects/2", {Kind::kGzipBomb});
  std::unique_ptr<Source> source = openOrFail(server.url() + "/source");
  ASSERT_TRUE(source);
  std::vector<FetchJob> batch = jobs();
  batch[2].request.size.reset();
  batch[2].request.maxBytes = 1 << 20;
  Error error = source->fetchAll(batch, hooks());
  EXPECT_EQ(error.code(), ErrorCode::kTooLarge) << error.detail();
  EXPECT_EQ(out(2).size(), 1u << 20);
  EXPECT_NE(server.encodings().front(), "");

  server.misbehave("/source/objects/2", {});
  batch = jobs();
  batch[5].request.resumeFrom = 1000;
  FetchHooks resuming = hooks();
  auto start = resuming.start;
  resuming.start = [&](FetchJob& job) {
    Error error = start(job);
    if (job.request.resumeFrom != 0) {
      EXPECT_TRUE(writeAllAt(job.fd, 0, contents_[5].data(), 1000));
    }
    return error;
  };
  const size_t before = server.requests().size();
  error = source->fetchAll(batch, resuming);
  ASSERT_TRUE(error.ok()) << error.detail();
  EXPECT_EQ(out(5), contents_[5]);
  EXPECT_EQ(batch[5].result.received, contents_[5].size() - 1000);
  std::vector<std::string> requests = server.requests(), encodings = server.encodings();
  for (size_t i = before; i < requests.size(); ++i) {
    const bool ranged = requests[i] == "/source/objects/5 Range: bytes=1000-";
    EXPECT_EQ(ranged, requests[i].find("/5") != std::string::npos) << requests[i];
    EXPECT_EQ(encodings[i].empty(), ranged) << requests[i] << ": " << encodings[i];
  }
}

TEST(FetchLocation, UserInformationIsNeverShown) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@example.org/app", "http://example.org/app"},
      {"https://user@example.org:8443", "https://example.org:8443"},
      {"http://a@b:c@example.org/x@y", "http://example.org/x@y"},
      {"http://example.org/releases/a@b", "http://example.org/releases/a@b"},
      {"http://example.org?x@y", "http://example.org?x@y"},
      {"/srv/release@2", "/srv/release@2"},
      {"http://", "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserInfo(c.url), c.shown) << c.url;
}

TEST_F(FetchTest, RefusesRequestsThatNoFileCanMeet) {
  std::unique_ptr<Source> source = openOrFail(dir_.file("source"));
  ASSERT_TRUE(source);
  FetchResult result;
  FetchRequest past = request(100);
  past.resumeFrom = 101;
  FetchRequest over = request(100);
  over.size = 101;
  for (const FetchRequest& asked : {past, over}) {
    EXPECT_EQ(source->fetch(asked, out_.get(), result).code(), ErrorCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace drevix::update
