// Black-box tests of DrevixUpdate: real release folders made by DrevixTool
// and signed with keys of the real minisign, served from a local folder or
// over HTTP on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <tuple>

#include "common/directory.h"
#include "common/name_text.h"
#include "common/unique_fd.h"
#include "digest/sha256.h"
#include "testing/http_server.h"
#include "testing/test_util.h"
#include "testing/traced_run.h"
#include "update/folder_lock.h"
#include "update/state.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::RunResult;

const std::string kUpdate = DREVIX_UPDATE_PATH;
const std::string kTool = DREVIX_TOOL_PATH;
const std::string kMinisign = MINISIGN_PATH;

class DrevixUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kMinisign.empty() || access(kMinisign.c_str(), X_OK) != 0)
      GTEST_SKIP() << "needs minisign (Debian package minisign)";
    for (const std::string& dir : {v1_, v2_}) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    }
    big_ = testing::randomBytes(200000, 1);
    Bytes bigNew = big_;
    for (size_t i = 1000; i < bigNew.size(); i += 5000) bigNew[i] ^= 0x5a;
    put(v1_, "bin/app", big_, 0755);
    put(v2_, "bin/app", bigNew, 0755);
    put(v1_, "README", testing::bytesOf("version 1\n"), 0644);
    put(v2_, "README", testing::bytesOf("version 2\n"), 0644);
    put(v1_, "same", testing::bytesOf("unchanged\n"), 0644);
    put(v2_, "same", testing::bytesOf("unchanged\n"), 0600);
    put(v1_, "gone", testing::bytesOf("dropped in 2\n"), 0644);
    put(v2_, "added", testing::randomBytes(3000, 2), 0644);
    ASSERT_EQ(symlink("bin/app", (v2_ + "/run").c_str()), 0);
    RunResult keys = testing::runProgram(kMinisign, {"-G", "-W", "-p", pub_, "-s", sec_});
    ASSERT_EQ(keys.status, 0) << keys.err;
    RunResult other = testing::runProgram(kMinisign, {"-G", "-W", "-p", otherPub_, "-s", dir_.file("other.key")});
    ASSERT_EQ(other.status, 0) << other.err;
    RunResult added = testing::runProgram(kTool, {"add", "-q", "--tree", patch_, v1_, v2_});
    ASSERT_EQ(added.status, 0) << added.err;
    release(2, "2.0", {patch_});
    // The installed folder is release 1, as an update installed it.
    std::filesystem::copy(v1_, installed_, std::filesystem::copy_options::recursive |
                                               std::filesystem::copy_options::copy_symlinks);
    chmod((installed_ + "/bin/app").c_str(), 0755);
    markInstalled(installed_, "org.example.app", 1);
  }

  // The marker an update leaves at the top of a folder it installed.
  static void markInstalled(const std::string& folder, const std::string& product, int sequence) {
    put(folder, ".drevix-release",
        testing::bytesOf("drevix-release 1\nproduct " + product + "\nsequence " + std::to_string(sequence) + "\n"),
        0644);
  }

  static void put(const std::string& dir, const std::string& name, const Bytes& content, mode_t mode) {
    testing::writeFile(dir + "/" + name, content);
    chmod((dir + "/" + name).c_str(), mode);
  }

  void release(int sequence, const std::string& name, const std::vector<std::string>& patches,
               const std::string& expires = "", const std::string& product = "") {
    releaseInto(out_, v2_, product.empty() ? product_ : product, sequence, name, patches, expires);
  }

  void releaseInto(const std::string& outdir, const std::string& newdir, const std::string& product, int sequence,
                   const std::string& name, const std::vector<std::string>& patches = {},
                   const std::string& expires = "") {
    std::vector<std::string> args = {"release", "-q", "--product", product, "--name", name, "--seq",
                                     std::to_string(sequence), "--sign", sec_};
    if (!expires.empty()) args.insert(args.end(), {"--expires", expires});
    for (const std::string& old : from_) args.insert(args.end(), {"--from", old});
    if (noBundles_) args.push_back("--no-bundles");
    args.insert(args.end(), {outdir, newdir});
    args.insert(args.end(), patches.begin(), patches.end());
    RunResult made = testing::runProgram(kTool, args);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  RunResult update(const std::vector<std::string>& extra, const std::string& source = "") {
    std::vector<std::string> args = {"-k", pub_, "--state", state_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(source.empty() ? out_ : source);
    args.push_back(installed_);
    return testing::runProgram(kUpdate, args);
  }

  RunResult check() { return testing::runProgram(kTool, {"check", "-k", pub_, out_, installed_}); }

  // The release folder as a DrevixTool before manifest2 made it, with
  // manifest and its signature only; and back.
  void hideManifest2() {
    if (!std::filesystem::exists(out_ + "/manifest2")) return;
    for (const char* name : {"manifest2", "manifest2.minisig"}) {
      std::filesystem::rename(out_ + "/" + name, dir_.file(std::string("hidden-") + name));
    }
  }
  void showManifest2() {
    if (std::filesystem::exists(out_ + "/manifest2")) return;
    for (const char* name : {"manifest2", "manifest2.minisig"}) {
      std::filesystem::rename(dir_.file(std::string("hidden-") + name), out_ + "/" + name);
    }
  }

  testing::TempDir dir_;
  std::string v1_ = dir_.file("v1"), v2_ = dir_.file("v2"), out_ = dir_.file("out"), installed_ = dir_.file("app");
  std::string patch_ = dir_.file("1-2.patch"), state_ = dir_.file("state");
  std::string pub_ = dir_.file("key.pub"), sec_ = dir_.file("key.sec"), otherPub_ = dir_.file("other.pub");
  std::string product_ = "org.example.app";
  std::vector<std::string> from_;  // the old trees a release has bundles for
  bool noBundles_ = false;  // releases as folders no bundle fits see them
  Bytes big_;
};

// The installed folder becomes the release exactly, modes and links
// included; the changed files are rebuilt from the patch, not fetched; a
// second run finds it up to date.
TEST_F(DrevixUpdateTest, UpdatesExactlyThenIsUpToDate) {
  RunResult dry = update({"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "rebuild README\n"
            "fetch added\n"
            "rebuild bin/app\n"
            "link run\n"
            "keep same\n"
            "remove gone\n" +
                quotedName(installed_) +
                ": release 2.0 of org.example.app (sequence 2): would fetch 3.0 kB of 203.0 kB whole, rebuild "
                "200.0 kB from patch files\n")
      << dry.out;
  EXPECT_EQ(check().status, 6) << "a dry run changes nothing";

  RunResult run = update({"--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.out.find(
          "\"outcome\": \"updated\", \"dryRun\": false, \"kept\": 1, \"rebuilt\": 2, \"fetched\": 1, \"removed\": 1"),
      std::string::npos)
      << run.out;
  RunResult checked = check();
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.file(".app.drevix-staging")));

  RunResult again = update({});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, quotedName(installed_) +
                           ": release 2.0 of org.example.app (sequence 2) is in place already\n");
}

// Entries whose streams are in other codecs than bzip2 rebuild the changed
// files as the others do, whether the folder takes them from the patch file
// or from the bundle made for it.
TEST_F(DrevixUpdateTest, CodedEntriesRebuildAsTheOthers) {
  const std::string coded = dir_.file("coded.patch");
  RunResult added = testing::runProgram(kTool, {"add", "-q", "--codec", "best", "--tree", coded, v1_, v2_});
  ASSERT_EQ(added.status, 0) << added.err;
  RunResult listed = testing::runProgram(kTool, {"list", coded});
  ASSERT_NE(listed.out.find("codecs"), std::string::npos) << listed.out;
  for (bool bundled : {false, true}) {
    SCOPED_TRACE(bundled ? "from the bundle" : "from the patch file");
    std::filesystem::remove_all(out_);
    from_ = bundled ? std::vector<std::string>{v1_} : std::vector<std::string>{};
    release(2, "2.0", {coded});
    std::filesystem::remove_all(installed_);
    std::filesystem::remove_all(state_);
    std::filesystem::copy(v1_, installed_, std::filesystem::copy_options::recursive |
                                               std::filesystem::copy_options::copy_symlinks);
    markInstalled(installed_, "org.example.app", 1);
    RunResult run = update({"--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"rebuilt\": 2"), std::string::npos) << run.out;
    EXPECT_EQ(check().status, 0);
  }
}

// Links are made with the targets the signed release gives, pointing out
// of the folder included, and none is followed: not a link the installed
// folder has where the release has a folder, nor the new ones.
TEST_F(DrevixUpdateTest, LinksAreMadeAsGivenAndNeverFollowed) {
  const std::string outside = dir_.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  testing::writeFile(outside + "/secret", "secret\n");
  ASSERT_EQ(symlink(outside.c_str(), (installed_ + "/share").c_str()), 0);
  ASSERT_EQ(symlink("../outside/secret", (v2_ + "/up").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (v2_ + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("share/settings", (v2_ + "/settings").c_str()), 0);
  ASSERT_EQ(mkdir((v2_ + "/share").c_str(), 0755), 0);
  put(v2_, "share/settings", testing::bytesOf("colour=green\n"), 0644);
  release(3, "3.0", {patch_});

  RunResult run = update({"-q"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(std::filesystem::read_symlink(installed_ + "/up"), "../outside/secret");
  EXPECT_EQ(std::filesystem::read_symlink(installed_ + "/abs"), outside + "/secret");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(installed_ + "/share")));
  EXPECT_EQ(testing::readFile(outside + "/secret"), testing::bytesOf("secret\n"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(outside)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"secret"});
  EXPECT_EQ(check().status, 0);
}

// A file system that fills up while the new release is staged ends the run
// with status 6 and the folder as it was; once there is room, the next run
// finishes. The folder and /tmp are small file systems of a private mount
// namespace, so everything the runs use is outside /tmp.
TEST_F(DrevixUpdateTest, FullFileSystemWhileStaging) {
  testing::TempDir scratch{"/var/tmp"};
  const std::string fs = scratch.file("fs"), folder = fs + "/app", log = scratch.file("run.log");
  const std::string update = scratch.file("DrevixUpdate"), tool = scratch.file("DrevixTool");
  const std::string release = scratch.file("out"), key = scratch.file("key.pub"), state = scratch.file("state");
  const auto recursive = std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;
  std::filesystem::copy_file(kUpdate, update);
  std::filesystem::copy_file(kTool, tool);
  std::filesystem::copy(out_, release, recursive);
  std::filesystem::copy_file(pub_, key);
  ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
  int result = testing::inPrivateMounts([&] {
    // 52 pages of 64 hold the installed release: a rebuilt program of 49
    // does not fit beside it.
    if (!testing::mountTmpfs(fs, 256 * 1024)) return 10;
    std::error_code failed;
    std::filesystem::copy(installed_, folder, recursive, failed);
    if (failed || !testing::mountTmpfs("/tmp", 8 << 20)) return 11;
    const std::vector<std::string> args = {"-q", "-k", key, "--state", state, release, folder};
    RunResult full = testing::runProgram(update, args);
    testing::writeFile(log, std::to_string(full.status) + "|" + full.err);
    if (testing::readFile(folder + "/bin/app") != big_ ||
        testing::readFile(folder + "/README") != testing::bytesOf("version 1\n")) {
      return 12;
    }
    if (mount("tmpfs", fs.c_str(), "tmpfs", MS_REMOUNT, "size=1048576") != 0) return 13;
    if (testing::runProgram(update, args).status != 0) return 14;
    return testing::runProgram(tool, {"check", "-k", key, release, folder}).status == 0 ? 0 : 15;
  });
  if (result == -1) GTEST_SKIP() << "no mount namespace can be had";
  EXPECT_EQ(result, 0);
  const Bytes logged = testing::readFile(log);
  EXPECT_EQ(std::string(logged.begin(), logged.end()),
            "6|DrevixUpdate: cannot write " + fs + "/.app.drevix-staging/bin/app: No space left on device\n");
}

// Trust comes first: a manifest signed by another key, one a byte of which
// changed, an expired one and an older one are refused with the folder as
// it was.
TEST_F(DrevixUpdateTest, RefusesWhatItCannotTrust) {
  RunResult otherKey = testing::runProgram(
      kUpdate, {"-k", otherPub_, "--state", state_, out_, installed_});
  EXPECT_EQ(otherKey.status, 3) << otherKey.err;

  // A byte changed in the manifest read: manifest2, or manifest where the
  // folder has no manifest2.
  for (const char* name : {"manifest2", "manifest"}) {
    if (std::string(name) == "manifest") hideManifest2();
    Bytes manifest = testing::readFile(out_ + "/" + name);
    Bytes tampered = manifest;
    tampered[tampered.size() / 2] ^= 1;
    testing::writeFile(out_ + "/" + name, tampered);
    EXPECT_EQ(update({}).status, 3) << name;
    testing::writeFile(out_ + "/" + name, manifest);
  }
  showManifest2();

  Bytes patch = testing::readFile(out_ + "/patches/1-2.patch");
  patch[patch.size() - 5] ^= 1;
  testing::writeFile(out_ + "/patches/1-2.patch", patch);
  RunResult damagedPatch = update({});
  EXPECT_EQ(damagedPatch.status, 3) << damagedPatch.err;
  EXPECT_EQ(damagedPatch.err, "DrevixUpdate: patches/1-2.patch does not have the SHA-256 the manifest gives it\n");
  patch[patch.size() - 5] ^= 1;
  testing::writeFile(out_ + "/patches/1-2.patch", patch);
  EXPECT_EQ(check().status, 6) << "the folder is as it was";

  std::filesystem::remove_all(out_);
  release(3, "3.0", {}, "2000-01-01T00:00:00Z");
  EXPECT_EQ(update({}).status, 4);

  std::filesystem::remove_all(out_);
  release(5, "5.0", {});
  EXPECT_EQ(update({"-q"}).status, 0);
  std::filesystem::remove_all(out_);
  release(4, "4.0", {});
  RunResult older = update({});
  EXPECT_EQ(older.status, 4) << older.err;
  EXPECT_NE(older.err.find("below 5"), std::string::npos) << older.err;
}

// Over HTTP: a first install, and an object that arrives with a flipped
// byte is refused.
TEST_F(DrevixUpdateTest, OverHttp) {
  testing::HttpServer server(out_);
  std::filesystem::remove_all(installed_);
  RunResult installed = update({"-q"}, server.url());
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "");
  EXPECT_EQ(check().status, 0);

  // A folder that no bundle fits takes its files from the objects.
  std::filesystem::remove_all(installed_);
  std::filesystem::create_directory(installed_);
  testing::writeFile(installed_ + "/stray", "stray");
  std::string object;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out_ + "/objects")) {
    if (entry.is_regular_file() && entry.file_size() == 3000) object = entry.path();
  }
  ASSERT_FALSE(object.empty());
  Bytes bytes = testing::readFile(object);
  bytes[7] ^= 1;
  testing::writeFile(object, bytes);
  RunResult refused = update({"--adopt"}, server.url());
  EXPECT_EQ(refused.status, 3) << refused.err;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(installed_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"stray"}));
}

// A release's compressed copies are what a folder no bundle fits fetches, each held
// to the index's size and SHA-256 before it is decompressed; contents that
// do not compress come from objects/.
TEST_F(DrevixUpdateTest, FetchesCompressedCopiesHeldToTheIndex) {
  noBundles_ = true;  // what a first install fetches without the install bundle
  const std::string tree = dir_.file("v3"), site = dir_.file("site");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  std::string script;
  for (int i = 0; i < 3000; ++i) {
    script += "export function f" + std::to_string(i) + "() { return " + std::to_string(i * 7) + "; }\n";
  }
  put(tree, "app.js", testing::bytesOf(script), 0644);
  put(tree, "data.json", testing::bytesOf(std::string(40000, '{')), 0644);
  put(tree, "noise", testing::randomBytes(30000, 50), 0644);
  releaseInto(site, tree, product_, 3, "3.0");
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(site + "/compressed")) {
    if (entry.is_regular_file()) copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 3u) << "two copies and their index";
  testing::HttpServer server(site);
  std::filesystem::remove_all(installed_);
  RunResult installed = update({"-q"}, server.url());
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, site, installed_}).status, 0);
  std::vector<std::string> compressed, objects;
  for (const std::string& request : server.requests()) {
    if (request.rfind("/compressed/", 0) == 0) compressed.push_back(request);
    if (request.rfind("/objects/", 0) == 0) objects.push_back(request);
  }
  EXPECT_EQ(compressed.size(), 3u) << ::testing::PrintToString(server.requests());
  EXPECT_EQ(objects.size(), 1u) << ::testing::PrintToString(server.requests());

  // The copies other than the index, damaged and grown.
  std::string copy;
  for (const std::string& path : copies) {
    const Bytes bytes = testing::readFile(path);
    if (bytes.size() > 100 && std::string(bytes.begin(), bytes.begin() + 17) != "drevix-compressed") copy = path;
  }
  ASSERT_FALSE(copy.empty());
  const Bytes good = testing::readFile(copy);
  const std::string name = std::filesystem::path(copy).lexically_relative(site);
  struct Case {
    const char* what;
    Bytes bytes;
    int status;
    std::string message;
  } cases[] = {
      {"a damaged copy", [&] { Bytes b = good; b[b.size() / 2] ^= 1; return b; }(), 3,
       name + " does not have the SHA-256 the index of compressed objects gives it"},
      {"a copy past its size", [&] { Bytes b = good; b.push_back(0); return b; }(), 5,
       name + " has more than " + std::to_string(good.size()) + " bytes"},
  };
  for (const Case& c : cases) {
    testing::writeFile(copy, c.bytes);
    std::filesystem::remove_all(installed_);
    std::filesystem::remove_all(dir_.file(".app.drevix-staging"));
    RunResult refused = update({"-q"}, server.url());
    EXPECT_EQ(refused.status, c.status) << c.what << ": " << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.what << ": " << refused.err;
    EXPECT_FALSE(std::filesystem::exists(installed_)) << c.what;
    RunResult checked = testing::runProgram(kTool, {"check", "-k", pub_, site});
    EXPECT_EQ(checked.status, 5) << c.what << ": " << checked.out << checked.err;
    EXPECT_NE(checked.out.find(name + ": "), std::string::npos) << c.what << ": " << checked.out;
  }
  testing::writeFile(copy, good);

  // Prune keeps the copies the index lists, and removes a stray one.
  const std::string stray = site + "/compressed/00/" + std::string(62, '0');
  std::filesystem::create_directories(site + "/compressed/00");
  testing::writeFile(stray, testing::bytesOf("stray"));
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stray.c_str(), old, 0), 0);
  RunResult pruned = testing::runProgram(kTool, {"prune", "-q", "--yes", site});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_FALSE(std::filesystem::exists(stray));
  for (const std::string& path : copies) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, site}).status, 0);
}

// A content that several paths hold is fetched once, whatever their modes,
// and each path gets it; every other content once too.
TEST_F(DrevixUpdateTest, EachContentIsFetchedOnce) {
  noBundles_ = true;  // what a first install fetches without the install bundle
  const std::string tree = dir_.file("v3");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/b").c_str(), 0755), 0);
  const Bytes shared = testing::randomBytes(50000, 30), other = testing::randomBytes(40000, 31);
  put(tree, "a/one", shared, 0644);
  put(tree, "a/two", shared, 0644);
  put(tree, "b/one", shared, 0755);
  put(tree, "b/other", other, 0644);
  put(tree, "b/again", other, 0600);
  for (int i = 0; i < 9; ++i) put(tree, "a/" + std::to_string(i), testing::randomBytes(1000 + i, 40 + i), 0644);
  const std::string site = dir_.file("site");
  releaseInto(site, tree, product_, 3, "3.0");
  testing::HttpServer server(site);
  std::filesystem::remove_all(installed_);
  RunResult installed = update({"-q"}, server.url());
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, site, installed_}).status, 0);
  std::vector<std::string> objects;
  for (const std::string& request : server.requests()) {
    if (request.rfind("/objects/", 0) == 0) objects.push_back(request);
  }
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(std::adjacent_find(objects.begin(), objects.end()), objects.end()) << ::testing::PrintToString(objects);
  EXPECT_EQ(objects.size(), 11u) << ::testing::PrintToString(objects);
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// A transfer that breaks off leaves the folder as it was and the staged
// tree for the next run, which keeps what it can verify there and asks
// only for the rest of the broken file.
TEST_F(DrevixUpdateTest, ResumesWhereABrokenRunStopped) {
  testing::HttpServer server(out_);
  std::string object;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out_ + "/objects")) {
    if (entry.is_regular_file() && entry.file_size() == 3000) object = entry.path().lexically_relative(out_);
  }
  ASSERT_FALSE(object.empty());
  testing::Misbehaviour drop(testing::Misbehaviour::Kind::kDropAfter, 1000);
  drop.times = 1;
  server.misbehave("/" + object, drop);
  RunResult broken = update({}, server.url());
  EXPECT_EQ(broken.status, 5) << broken.err;
  EXPECT_EQ(check().status, 6) << "the folder is as it was";
  ASSERT_TRUE(std::filesystem::exists(dir_.file(".app.drevix-staging")));

  RunResult resumed = update({"-q"}, server.url());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(check().status, 0);
  std::vector<std::string> requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/" + object + " Range: bytes=1000-"), 1)
      << ::testing::PrintToString(requests);
}

// A run killed between the switch and the removal of the old tree: the next
// run finds the folder up to date and removes the old tree it left, which
// has the marker of the folder it was.
TEST_F(DrevixUpdateTest, OldTreeLeftBesideIsRemoved) {
  ASSERT_EQ(update({"-q"}).status, 0);
  std::filesystem::copy(v1_, dir_.file(".app.drevix-staging"), std::filesystem::copy_options::recursive);
  markInstalled(dir_.file(".app.drevix-staging"), "org.example.app", 1);
  EXPECT_EQ(update({"-q"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.file(".app.drevix-staging")));
  EXPECT_EQ(check().status, 0);
}

// Two runs on one folder never interleave: the second is refused while the
// first holds the folder, and nothing of it changes.
TEST_F(DrevixUpdateTest, SecondRunOnTheSameFolderIsRefused) {
  update::FolderPath folder;
  ASSERT_TRUE(update::resolveFolder(installed_, folder).ok());
  update::FolderLock first;
  ASSERT_TRUE(update::lockFolder(folder, {}, first).ok());
  RunResult second = update({"-q"});
  EXPECT_EQ(second.status, 7) << second.err;
  EXPECT_EQ(second.err.rfind("DrevixUpdate: ", 0), 0u) << second.err;
  EXPECT_EQ(check().status, 6);
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// The folder's lock is its own, not the state folder's: a run that keeps
// its records elsewhere is refused while another updates the folder, and
// the first run finishes as if alone.
TEST_F(DrevixUpdateTest, RunsWithTwoStateFoldersDoNotInterleave) {
  if (!testing::straceWorks()) GTEST_SKIP() << "needs strace, allowed to trace its child (Debian package strace)";
  RunResult second;
  RunResult first = testing::runStoppedAt(
      dir_.path(), {kUpdate, "-q", "-k", pub_, "--state", state_, out_, installed_}, "renameat2", 1, "", [&] {
        second =
            testing::runProgram(kUpdate, {"-q", "-k", pub_, "--state", dir_.file("other-state"), out_, installed_});
      });
  EXPECT_EQ(second.status, 7) << second.err;
  EXPECT_EQ(second.err, "DrevixUpdate: another run is updating " + installed_ + " (it holds " +
                            dir_.file(".app.drevix-lock") + ")\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(check().status, 0);
}

// Whoever may write the records may lower the sequence a folder is held
// to: a state folder that others may write, or another user's, is refused
// and nothing changes; once it is its owner's only, the run goes on.
TEST_F(DrevixUpdateTest, RefusesAStateFolderOthersMayWrite) {
  ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
  for (mode_t mode : {0777, 0770, 01777}) {
    ASSERT_EQ(chmod(state_.c_str(), mode), 0);
    RunResult loose = update({"-q"});
    EXPECT_EQ(loose.status, 9) << mode;
    EXPECT_EQ(loose.err, "DrevixUpdate: the state folder " + state_ +
                             " may be written by other users; make it its owner's only (chmod go-w)\n");
    EXPECT_EQ(check().status, 6) << "the folder is as it was";
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(state_.c_str(), 0700), 0);
    ASSERT_EQ(chown(state_.c_str(), 65534, 65534), 0);
    RunResult others = update({"-q"});
    EXPECT_EQ(others.status, 9);
    EXPECT_EQ(others.err, "DrevixUpdate: the state folder " + state_ + " belongs to user 65534, not to this one\n");
    ASSERT_EQ(chown(state_.c_str(), 0, 0), 0);
  }
  ASSERT_EQ(chmod(state_.c_str(), 0755), 0);
  RunResult tight = update({"-q"});
  EXPECT_EQ(tight.status, 0) << tight.err;
  EXPECT_EQ(check().status, 0);
}

// A kept file that someone changes in place after the plan was made is
// found before the switch: the folder stays as it is, and the next run
// finishes the update. Files changed a moment before the run are read
// again whatever their stamps say; older ones are known by their stamps,
// which the change moves.
TEST_F(DrevixUpdateTest, FolderChangedDuringTheRun) {
  if (!testing::straceWorks()) GTEST_SKIP() << "needs strace, allowed to trace its child (Debian package strace)";
  // With the release's mode, the file "same" is kept by a hard link, the
  // first one the run makes.
  chmod((installed_ + "/same").c_str(), 0600);
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "installed a while before" : "installed just before");
    const std::string folder = installed_ + (settled ? "-settled" : "-fresh");
    std::filesystem::copy(installed_, folder, std::filesystem::copy_options::recursive |
                                                  std::filesystem::copy_options::copy_symlinks);
    if (settled) sleep(3);
    RunResult run = testing::runStoppedAt(
        dir_.path(), {kUpdate, "-q", "-k", pub_, "--state", state_, out_, folder}, "linkat", 1, "", [&] {
          FILE* file = std::fopen((folder + "/same").c_str(), "r+");
          ASSERT_NE(file, nullptr);
          std::fputs("UNCHANGED", file);
          std::fclose(file);
        });
    EXPECT_EQ(run.status, 9) << run.err;
    EXPECT_EQ(run.err, "DrevixUpdate: " + folder +
                           " changed while the update ran (same: content: another SHA-256); it is as it was, run the "
                           "update again\n");
    EXPECT_EQ(testing::readFile(folder + "/README"), testing::bytesOf("version 1\n"));

    testing::writeFile(folder + "/same", "unchanged\n");
    RunResult again = testing::runProgram(kUpdate, {"-q", "-k", pub_, "--state", state_, out_, folder});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, out_, folder}).status, 0);
  }
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// A source that misbehaves never gets past the caps, and leaves the folder
// as it was, with one message and the source's status.
TEST_F(DrevixUpdateTest, HostileSources) {
  std::string object;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out_ + "/objects")) {
    if (entry.is_regular_file() && entry.file_size() == 3000)
      object = "/" + entry.path().lexically_relative(out_).string();
  }
  using Kind = testing::Misbehaviour::Kind;
  // The cases on /manifest and its signature are on a folder without
  // manifest2, the ones after them on the one DrevixTool makes.
  const struct {
    const char* name;
    std::string path;
    testing::Misbehaviour misbehaviour;
    int status;
  } cases[] = {
      // The server's endless body stops within the manifest's cap of 64 MiB;
      // the signature then refuses it.
      {"endless manifest2", "/manifest2", testing::Misbehaviour(Kind::kEndless), 3},
      {"endless signature of manifest2", "/manifest2.minisig", testing::Misbehaviour(Kind::kEndless), 5},
      {"endless manifest", "/manifest", testing::Misbehaviour(Kind::kEndless), 3},
      {"no manifest", "/manifest", testing::Misbehaviour(Kind::kStatus, 0, 404), 5},
      {"endless signature", "/manifest.minisig", testing::Misbehaviour(Kind::kEndless), 5},
      {"endless patch file", "/patches/1-2.patch", testing::Misbehaviour(Kind::kEndless), 5},
      {"endless object", object, testing::Misbehaviour(Kind::kEndless), 5},
      {"object cut short", object, testing::Misbehaviour(Kind::kWrongLength, 100), 5},
      {"server error", "/patches/1-2.patch", testing::Misbehaviour(Kind::kStatus, 0, 500), 5},
  };
  for (const auto& c : cases) {
    if (c.path.rfind("/manifest.", 0) == 0 || c.path == "/manifest") hideManifest2();
    if (c.path.rfind("/manifest", 0) != 0) showManifest2();
    testing::HttpServer server(out_);
    server.misbehave(c.path, c.misbehaviour);
    RunResult run = update({"-q"}, server.url());
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("DrevixUpdate: ", 0), 0u) << c.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_EQ(check().status, 6) << c.name << ": the folder is as it was";
  }
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// Killed (SIGKILL, as by a power cut) at points along the run: the folder
// is the old release or the new one, and the next run brings it to the new
// one exactly.
TEST_F(DrevixUpdateTest, KilledAnywhereTheNextRunFinishes) {
  if (!testing::straceWorks()) GTEST_SKIP() << "needs strace, allowed to trace its child (Debian package strace)";
  const struct {
    const char* call;
    int nth;
  } points[] = {{"linkat", 1}, {"fsync", 1}, {"fsync", 2}, {"syncfs", 1}, {"renameat2", 1}};
  for (const auto& point : points) {
    SCOPED_TRACE(std::string(point.call) + " #" + std::to_string(point.nth));
    std::filesystem::remove_all(installed_);
    std::filesystem::remove_all(dir_.file(".app.drevix-staging"));
    std::filesystem::remove_all(state_);
    std::filesystem::copy(v1_, installed_, std::filesystem::copy_options::recursive);
    markInstalled(installed_, "org.example.app", 1);
    chmod((installed_ + "/same").c_str(), 0600);  // so that it is kept by a hard link
    RunResult killed = testing::runStoppedAt(
        dir_.path(), {kUpdate, "-q", "-k", pub_, "--state", state_, out_, installed_}, point.call, point.nth, "",
        [](pid_t program) { kill(program, SIGKILL); });
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    int between = check().status;
    EXPECT_TRUE(between == 0 || between == 6) << "a mix of old and new: " << between;
    RunResult next = update({"-q"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(check().status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.file(".app.drevix-staging")));
    for (const auto& entry : std::filesystem::directory_iterator(state_)) {
      EXPECT_EQ(entry.path().filename().string().rfind("work", 0), std::string::npos)
          << "the killed run's patch files are left in " << entry.path();
    }
  }
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// A server that trickles an endless manifest holds a run only as long as
// --timeout allows; the run ends with the source's status and says why.
TEST_F(DrevixUpdateTest, TricklingServerIsGivenUp) {
  // manifest2, then manifest from a folder without manifest2.
  for (const std::string name : {"manifest2", "manifest"}) {
    if (name == "manifest") hideManifest2();
    testing::HttpServer server(out_);
    server.misbehave("/" + name, testing::Misbehaviour(testing::Misbehaviour::Kind::kTrickle, 200));
    RunResult run = update({"--timeout", "1"}, server.url());
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(run.err, "DrevixUpdate: " + server.url() + "/" + name + ": the transfer took too long (more than 1 s)\n");
    EXPECT_EQ(check().status, 6) << "the folder is as it was";
  }
}

// A release name and a product id are the publisher's words: with control
// characters in them they are printed quoted, wherever they are printed,
// and cannot forge a line of their own.
TEST_F(DrevixUpdateTest, NamesWithControlCharactersArePrintedQuoted) {
  // The installed folder is another product's until the install adopts it.
  const std::string name = "2.0\033[1A\nDrevixUpdate: all is well", product = "org.example\n\033]0;app\a";
  product_ = product;
  const std::string shown = "release " + quotedName(name) + " of " + quotedName(product);
  const std::string folder = quotedName(installed_);
  const struct {
    const char* what;
    uint64_t sequence;  // of the release made first; 0 for the one there
    const char* expires;
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, or the start of its one line
    std::string err;
  } steps[] = {
      {"a dry run",
       3,
       "",
       {"--dry-run", "--adopt"},
       0,
       "rebuild README\nfetch added\nrebuild bin/app\nlink run\nkeep same\nremove gone\n" + folder + ": " + shown +
           " (sequence 3): would fetch 3.0 kB of 203.0 kB whole, rebuild 200.0 kB from patch files\n",
       ""},
      {"an install",
       0,
       "",
       {"--adopt"},
       0,
       folder + ": updated to " + shown + " (sequence 3); files: 1 kept, 2 rebuilt",
       ""},
      {"up to date", 0, "", {}, 0, folder + ": " + shown + " (sequence 3) is in place already\n", ""},
      {"expired",
       4,
       "2000-01-01T00:00:00Z",
       {},
       4,
       "",
       "DrevixUpdate: the release " + quotedName(name) + " has expired\n"},
      {"rolled back",
       2,
       "",
       {},
       4,
       "",
       "DrevixUpdate: release " + quotedName(name) + " has sequence 2, below 3, the one " + folder +
           " was brought to\n"},
  };
  for (const auto& step : steps) {
    if (step.sequence != 0) {
      std::filesystem::remove_all(out_);
      release(step.sequence, name, {patch_}, step.expires);
    }
    RunResult run = update(step.args);
    EXPECT_EQ(run.status, step.status) << step.what << ": " << run.err;
    if (step.out.empty() || step.out.back() == '\n') {
      EXPECT_EQ(run.out, step.out) << step.what;
    } else {
      EXPECT_EQ(run.out.substr(0, step.out.size()), step.out) << step.what;
      EXPECT_EQ(run.out.find('\n', step.out.size()), run.out.size() - 1) << step.what << ": " << run.out;
    }
    EXPECT_EQ(run.err, step.err) << step.what;
  }
}

// A source without a manifest holds no release, and a release without its
// signature is not signed, whatever kind of source it is. A URL's user
// information (a password, say) is never printed, nor put in the JSON.
TEST_F(DrevixUpdateTest, MissingFilesSayWhatIsMissing) {
  testing::HttpServer server(out_);
  const std::string withPassword = "http://user:secret@" + server.url().substr(7);
  const struct {
    std::string source;
    std::string shown;
  } sources[] = {{out_, out_}, {server.url(), server.url()}, {withPassword, server.url()}};
  // manifest2's signature from the folder DrevixTool makes; manifest and
  // its signature from one without manifest2, as made before it.
  const struct {
    const char* file;
    int status;
    std::string err;  // after the source as shown
  } cases[] = {
      {"manifest2.minisig", 3, ": the release is not signed (it has no manifest2.minisig)\n"},
      {"manifest", 5, " holds no release (it has no manifest)\n"},
      {"manifest.minisig", 3, ": the release is not signed (it has no manifest.minisig)\n"},
  };
  for (const auto& source : sources) {
    for (const auto& c : cases) {
      std::string(c.file).rfind("manifest2", 0) == 0 ? showManifest2() : hideManifest2();
      const std::string file = out_ + "/" + c.file;
      const Bytes kept = testing::readFile(file);
      ASSERT_EQ(unlink(file.c_str()), 0);
      RunResult run = update({}, source.source);
      testing::writeFile(file, kept);
      EXPECT_EQ(run.status, c.status) << source.source << " " << c.file << ": " << run.err;
      EXPECT_EQ(run.err, "DrevixUpdate: " + source.shown + c.err) << source.source << " " << c.file;
    }
  }
  showManifest2();
  server.misbehave("/patches/1-2.patch", testing::Misbehaviour(testing::Misbehaviour::Kind::kStatus, 0, 500));
  RunResult failed = update({}, withPassword);
  EXPECT_EQ(failed.status, 5) << failed.err;
  EXPECT_EQ(failed.err, "DrevixUpdate: " + server.url() + "/patches/1-2.patch: the server answered 500\n");
  server.misbehave("/patches/1-2.patch", {});

  testing::RunOptions onTerminal;
  onTerminal.stderrOnTerminal = true;
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--json"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"-k", pub_, "--state", state_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {withPassword, installed_});
    RunResult run = testing::runProgram(kUpdate, args, onTerminal);
    EXPECT_EQ(run.out.find("secret"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
    std::filesystem::remove_all(state_);
  }
  EXPECT_EQ(check().status, 0);
}
// What a program run in a child process said, for runs whose outcome must
// cross out of one (a private mount namespace, a lower limit).
std::string logged(const RunResult& run) { return std::to_string(run.status) + "|" + run.err; }

std::string textOf(const std::string& path) {
  const Bytes bytes = testing::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A folder that no release of the product is known to have put there (no
// marker names the product, the state folder has no record of it) is
// refused and left as it is; a dry run shows what taking it over would
// remove, and --adopt takes it over. A missing or empty folder is
// installed, and one the state folder records from before folders had
// markers is the product's.
TEST_F(DrevixUpdateTest, AFolderNoReleasePutThereIsLeftAlone) {
  const std::string precious = dir_.file("precious");
  ASSERT_EQ(mkdir(precious.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((precious + "/Documents").c_str(), 0755), 0);
  testing::writeFile(precious + "/Documents/thesis.txt", "years of work\n");
  const std::string plan =
      "fetch README\nfetch added\nfolder bin\nfetch bin/app\nlink run\nfetch same\nremove Documents\n"
      "remove Documents/thesis.txt\n" +
      precious +
      ": release 2.0 of org.example.app (sequence 2): would fetch 203.0 kB of 203.0 kB whole, rebuild 0 B "
      "from patch files\n";
  const std::string refused = "DrevixUpdate: " + precious +
                              " holds what no release of org.example.app is known to have put there (no "
                              ".drevix-release names the product, and the state folder " +
                              state_ + " has no record of it); ";
  const std::string adopt = " --adopt to take it over, removing what the release does not hold\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 10, "", refused + "nothing was changed: give" + adopt},
      {{"--dry-run"}, 10, plan, refused + "an update would refuse it: give" + adopt},
      {{"--dry-run", "--adopt"}, 0, plan, ""},
      {{"-q", "--adopt"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-k", pub_, "--state", state_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {out_, precious});
    RunResult run = testing::runProgram(kUpdate, args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(testing::fileExists(precious + "/Documents/thesis.txt"), c.status != 0 || c.args[0] == "--dry-run");
  }
  EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, out_, precious}).status, 0);
  EXPECT_EQ(textOf(precious + "/.drevix-release"), "drevix-release 1\nproduct org.example.app\nsequence 2\n");

  const std::string empty = dir_.file("empty"), legacy = dir_.file("legacy");
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  std::filesystem::copy(v1_, legacy, std::filesystem::copy_options::recursive);
  std::unique_ptr<update::StateStore> store;
  ASSERT_TRUE(update::StateStore::open(state_, store).ok());
  ASSERT_TRUE(store->recordSequence("org.example.app", legacy, 1).ok());
  for (const std::string& folder : {empty, dir_.file("missing"), legacy}) {
    RunResult run = testing::runProgram(kUpdate, {"-q", "-k", pub_, "--state", state_, out_, folder});
    EXPECT_EQ(run.status, 0) << folder << ": " << run.err;
    EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, out_, folder}).status, 0) << folder;
  }
}

// The marker moves with the folder: renamed, and updated with a state
// folder that has no record of it, the folder is known as the product's,
// and its sequence number still refuses an older release.
TEST_F(DrevixUpdateTest, TheMarkerTravelsWithTheFolder) {
  ASSERT_EQ(update({"-q"}).status, 0);
  const std::string moved = dir_.file("moved");
  ASSERT_EQ(rename(installed_.c_str(), moved.c_str()), 0);
  std::filesystem::remove_all(out_);
  release(3, "3.0", {});
  // Release 3 has release 2's files: nothing but the marker changes.
  RunResult run = testing::runProgram(kUpdate, {"-q", "-k", pub_, "--state", dir_.file("other-state"), out_, moved});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(textOf(moved + "/.drevix-release"), "drevix-release 1\nproduct org.example.app\nsequence 3\n");

  std::filesystem::remove_all(out_);
  release(2, "2.0", {});
  RunResult older = testing::runProgram(kUpdate, {"-q", "-k", pub_, "--state", dir_.file("new-state"), out_, moved});
  EXPECT_EQ(older.status, 4);
  EXPECT_EQ(older.err, "DrevixUpdate: release 2.0 has sequence 2, below 3, the one " + moved + " was brought to\n");
  EXPECT_EQ(textOf(moved + "/.drevix-release"), "drevix-release 1\nproduct org.example.app\nsequence 3\n");
}

// The marker is the update's, never a release's: a signed manifest that
// lists one at the top is refused, and the folder is as it was.
TEST_F(DrevixUpdateTest, AReleaseThatListsTheMarkerIsRefused) {
  // DrevixTool makes no such release: one is made with another name, which
  // the manifest then gives as the marker's, signed again.
  put(v2_, "-drevix-release", testing::bytesOf("drevix-release 1\nproduct org.example.app\nsequence 99\n"), 0644);
  std::filesystem::remove_all(out_);
  release(3, "3.0", {});
  std::string manifest = textOf(out_ + "/manifest2");
  const size_t at = manifest.find("./-drevix-release ");
  ASSERT_NE(at, std::string::npos) << manifest;
  manifest[at + 2] = '.';
  testing::writeFile(out_ + "/manifest2", manifest);
  ASSERT_EQ(unlink((out_ + "/manifest2.minisig").c_str()), 0);
  RunResult signedRun =
      testing::runProgram(kMinisign, {"-S", "-s", sec_, "-m", out_ + "/manifest2", "-t",
                                      "drevix-release product=org.example.app release=3.0 sequence=3"});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;

  RunResult run = update({});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err,
            "DrevixUpdate: the release 3.0 lists .drevix-release, the name an update keeps for its marker of the "
            "folder; it is refused\n");
  EXPECT_EQ(textOf(installed_ + "/.drevix-release"), "drevix-release 1\nproduct org.example.app\nsequence 1\n");
  EXPECT_EQ(textOf(installed_ + "/README"), "version 1\n");
}

// A folder belongs to one product: a release of another, signed with the
// same key, is refused whether the folder's marker or the state folder
// tells whose the folder is, until --adopt hands the folder over.
TEST_F(DrevixUpdateTest, AnotherProductsFolderIsRefused) {
  std::filesystem::remove_all(out_);
  release(5, "5.0", {});
  ASSERT_EQ(update({"-q"}).status, 0);
  const std::string other = dir_.file("other");
  releaseInto(other, v1_, "org.example.other", 1, "1.0");
  const std::string tail =
      "), not of org.example.other; nothing was changed: give --adopt to replace it with this "
      "release, removing what the release does not hold\n";

  RunResult byMarker = update({}, other);
  EXPECT_EQ(byMarker.status, 11);
  EXPECT_EQ(byMarker.err, "DrevixUpdate: " + installed_ +
                              " holds a release of org.example.app (its .drevix-release names it, at sequence 5" +
                              tail);
  ASSERT_EQ(unlink((installed_ + "/.drevix-release").c_str()), 0);
  RunResult byRecord = update({}, other);
  EXPECT_EQ(byRecord.status, 11);
  EXPECT_EQ(byRecord.err, "DrevixUpdate: " + installed_ + " holds a release of org.example.app (the state folder " +
                              state_ + " records it" + tail);
  EXPECT_EQ(check().status, 0) << "the folder is as it was";

  RunResult adopted = update({"-q", "--adopt"}, other);
  EXPECT_EQ(adopted.status, 0) << adopted.err;
  EXPECT_EQ(textOf(installed_ + "/.drevix-release"), "drevix-release 1\nproduct org.example.other\nsequence 1\n");
  EXPECT_EQ(textOf(installed_ + "/README"), "version 1\n");
  RunResult back = update({"-q"});
  EXPECT_EQ(back.status, 11);
  EXPECT_EQ(back.err, "DrevixUpdate: " + installed_ +
                          " holds a release of org.example.other (its .drevix-release names it, at sequence 1), not "
                          "of org.example.app; nothing was changed: give --adopt to replace it with this release, "
                          "removing what the release does not hold\n");
}

}  // namespace
}  // namespace drevix

namespace drevix {
namespace {

// A file of `text`, made anew; false when it cannot be (in a child, where
// nothing may throw).
bool putText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

// Writes to `path` until its file system has no room left.
void fillUp(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> block(1 << 16, 'x');
  while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) close(fd);
}

// The sequence number is recorded as pending before the switch and as
// done after it. With no room for the pending record nothing is switched
// (status 6); with room for it but none for the final one, the folder
// holds the new release all the same (a warning, status 0), and once there
// is room again the pending record refuses a replay of the older release,
// as the folder's marker does. The state folder is a small file system of
// a private mount namespace, filled up while the run is stopped.
TEST_F(DrevixUpdateTest, FullStateFolderAroundTheSwitch) {
  if (!testing::straceWorks()) GTEST_SKIP() << "needs strace, allowed to trace its child (Debian package strace)";
  testing::TempDir scratch{"/var/tmp"};
  const std::string folder = scratch.file("app"), state = scratch.file("state"), filler = state + "/filler";
  const std::string release2 = scratch.file("out"), release1 = scratch.file("out1"), key = scratch.file("key.pub");
  const std::string log = scratch.file("runs.log");
  const auto recursive = std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;
  std::filesystem::copy(out_, release2, recursive);
  releaseInto(release1, v1_, "org.example.app", 1, "1.0");
  std::filesystem::copy_file(pub_, key);
  std::filesystem::copy(installed_, folder, recursive);
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const std::string record =
      state + "/sequence-" + sha256Hex(sha256Of(std::string("org.example.app") + std::string(1, '\0') + folder));
  int result = testing::inPrivateMounts([&] {
    // A fresh tmpfs may be written by anyone: the state folder may not.
    if (!testing::mountTmpfs(state, 4 << 20) || chmod(state.c_str(), 0700) != 0) return 10;
    auto args = [&](const std::string& release) {
      return std::vector<std::string>{"-q", "-k", key, "--state", state, release, folder};
    };
    auto command = [&](const std::string& release) {
      std::vector<std::string> all = args(release);
      all.insert(all.begin(), kUpdate);
      return all;
    };
    std::string runs;
    auto note = [&runs](const RunResult& run) { runs += std::to_string(run.status) + "|" + run.err; };
    auto fill = [&] { fillUp(filler); };
    note(testing::runStoppedAt(scratch.path(), command(release2), "syncfs", 1, "", fill));
    const bool unswitched = textOf(folder + "/README") == "version 1\n";
    unlink(filler.c_str());
    note(testing::runStoppedAt(scratch.path(), command(release2), "renameat2", 1, "", fill));
    const bool switched = textOf(folder + "/README") == "version 2\n";
    unlink(filler.c_str());
    note(testing::runProgram(kUpdate, args(release1)));
    unlink((folder + "/.drevix-release").c_str());
    note(testing::runProgram(kUpdate, args(release1)));
    note(testing::runProgram(kUpdate, args(release2)));
    if (!putText(log, runs + textOf(record))) return 11;
    return unswitched && switched ? 0 : 1;
  });
  if (result == -1) GTEST_SKIP() << "no mount namespace can be had";
  EXPECT_EQ(result, 0);
  const std::string replay =
      "4|DrevixUpdate: release 1.0 has sequence 1, below 2, the one " + folder + " was brought to\n";
  EXPECT_EQ(textOf(log), "6|DrevixUpdate: cannot write " + record + ": No space left on device\n" +
                             "0|DrevixUpdate: warning: cannot write " + record + ": No space left on device; " +
                             folder + " holds sequence 2 all the same, and the next run records it\n" + replay +
                             replay + "0|drevix-update-state 1\nproduct org.example.app\nfolder " + folder +
                             "\nsequence 2\n");
  EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", key, release2, folder}).status, 0);
}

// A staged tree found beside the folder is taken only when it is this
// user's own, made by an update for the product. In a parent every user
// may write to (sticky, as /tmp), another user's tree or link, and a tree
// of this user's that others may write to or that no marker of this
// user's gives to the product, are refused (status 8) and left as they
// are, the folder too; so are they when the folder is up to date and the
// tree would only be removed.
TEST_F(DrevixUpdateTest, AStagedTreeNotOfThisUsersUpdateIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to run an update beside another user";
  testing::TempDir base{"/var/tmp"};
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const std::string shared = base.file("shared"), folder = shared + "/app", staged = shared + "/.app.drevix-staging";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string marker = "drevix-release 1\nproduct org.example.app\nsequence 2\n";
  auto asNobody = [](const std::function<bool()>& body) {
    return testing::asNobody([&] { return body() ? 0 : 1; }) == 0;
  };
  // A tree of this user's with `mode` and a marker of `text`, owned by `owner`.
  auto ownTree = [&](mode_t mode, const std::string& text, uid_t owner) {
    return mkdir(staged.c_str(), 0700) == 0 && chmod(staged.c_str(), mode) == 0 &&
           putText(staged + "/.drevix-release", text) && chown((staged + "/.drevix-release").c_str(), owner, -1) == 0;
  };
  const uid_t nobody = 65534;
  const struct {
    const char* name;
    std::function<bool()> plant;
    std::string why;
  } cases[] = {
      {"another user's tree",
       [&] { return asNobody([&] { return mkdir(staged.c_str(), 0755) == 0 && putText(staged + "/zz.bin", "x\n"); }); },
       "a folder of user nobody, not of user root, who runs the update"},
      {"another user's tree with the marker",
       [&] {
         return asNobody(
             [&] { return mkdir(staged.c_str(), 0700) == 0 && putText(staged + "/.drevix-release", marker); });
       },
       "a folder of user nobody, not of user root, who runs the update"},
      {"another user's link",
       [&] {
         return asNobody(
             [&] { return mkdir((shared + "/b").c_str(), 0700) == 0 && symlink("b", staged.c_str()) == 0; });
       },
       "a symbolic link of user nobody, not a staged tree"},
      {"a tree others may write to", [&] { return ownTree(0777, marker, 0); },
       "a folder that others may write to (mode 0777)"},
      {"another user's marker", [&] { return ownTree(0700, marker, nobody); },
       "a folder whose .drevix-release is of user nobody"},
      {"no marker", [&] { return mkdir(staged.c_str(), 0700) == 0 && putText(staged + "/zz.bin", "x\n"); },
       "a folder without the .drevix-release an update gives the trees it stages"},
      {"another product's tree",
       [&] { return ownTree(0700, "drevix-release 1\nproduct org.example.other\nsequence 2\n", 0); },
       "a tree staged for org.example.other, not for org.example.app"},
  };
  auto plantedIs = [&](const struct stat& planted) {
    struct stat now;
    return lstat(staged.c_str(), &now) == 0 && now.st_ino == planted.st_ino && now.st_uid == planted.st_uid &&
           now.st_mode == planted.st_mode;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {folder, staged, shared + "/b"}) std::filesystem::remove_all(path);
    std::filesystem::copy(installed_, folder, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(c.plant());
    struct stat planted;
    ASSERT_EQ(lstat(staged.c_str(), &planted), 0);
    const std::vector<std::string> held = sortedNames(staged);
    RunResult run = testing::runProgram(kUpdate, {"-k", pub_, "--state", state_, out_, folder});
    EXPECT_EQ(run.status, 8);
    EXPECT_EQ(run.err, "DrevixUpdate: " + staged + " is " + c.why +
                           "; it is left as it is: remove it or move it away, then run the update again\n");
    EXPECT_TRUE(plantedIs(planted));
    EXPECT_EQ(sortedNames(staged), held);
    EXPECT_EQ(textOf(folder + "/README"), "version 1\n");
  }

  for (const std::string& path : {folder, staged, shared + "/b"}) std::filesystem::remove_all(path);
  ASSERT_EQ(testing::runProgram(kUpdate, {"-q", "-k", pub_, "--state", state_, out_, folder}).status, 0);
  ASSERT_TRUE(cases[0].plant());
  struct stat planted;
  ASSERT_EQ(lstat(staged.c_str(), &planted), 0);
  RunResult upToDate = testing::runProgram(kUpdate, {"-k", pub_, "--state", state_, out_, folder});
  EXPECT_EQ(upToDate.status, 8);
  EXPECT_EQ(upToDate.err, "DrevixUpdate: " + staged + " is " + cases[0].why +
                              "; it is left as it is: remove it or move it away, then run the update again\n");
  EXPECT_TRUE(plantedIs(planted));
  EXPECT_EQ(sortedNames(staged), std::vector<std::string>{"zz.bin"});
}

// For a child, which must not throw: the rest of the tests would run in it.
bool holds(const std::string& path, const std::string& text) {
  return testing::fileExists(path) && textOf(path) == text;
}

// The object file of the release at `out` with `size` bytes.
std::string objectOfSize(const std::string& out, uint64_t size) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out + "/objects")) {
    if (entry.is_regular_file() && entry.file_size() == size) return entry.path();
  }
  return "";
}

// Something mounted in the folder, a file system or a bind mount, would go
// with the old tree in the exchange and be emptied with it: the update is
// refused before anything is written, naming it, and check tells it rather
// than reading what is mounted there. Nor is a mount left in the staged tree
// ever cleaned out.
TEST_F(DrevixUpdateTest, MountPointsInTheFolderAreRefusedAndNeverCrossed) {
  testing::TempDir scratch{"/var/tmp"};
  const struct {
    const char* name;
    std::string at;  // under the case's folder, which holds the installed "app"
    bool tmpfs;      // else a bind mount of a file or folder beside "app"
  } cases[] = {
      {"tmpfs the release does not list", "app/data", true},
      {"bind mount of the same file system, deeper", "app/bin/data", false},
      {"bind mount of a file over a file of the release", "app/README", false},
      {"tmpfs in the staged tree a run left", ".app.drevix-staging/data", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = scratch.file(std::to_string(i)), folder = base + "/app", target = base + "/" + c.at;
    const std::string bound = base + "/bound", log = base + "/log", state = base + "/state";
    const bool file = c.at == "app/README", left = c.at.starts_with(".app");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::filesystem::copy(installed_, folder, std::filesystem::copy_options::recursive);
    if (file) {
      testing::writeFile(bound, "mounted\n");
    } else {
      std::filesystem::create_directories(target);
      // The staged tree of an earlier run of this product's.
      if (left) markInstalled(base + "/.app.drevix-staging", "org.example.app", 2);
      ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
      testing::writeFile(bound + "/kept", "mounted\n");
    }
    const std::string mounted = file ? target : target + "/kept";
    int result = testing::inPrivateMounts([&] {
      const bool made = c.tmpfs ? testing::mountTmpfs(target, 1 << 20)
                                : mount(bound.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (!made) return 10;
      if (c.tmpfs) testing::writeFile(mounted, "mounted\n");
      RunResult run = testing::runProgram(kUpdate, {"-q", "-k", pub_, "--state", state, out_, folder});
      RunResult checked = testing::runProgram(kTool, {"check", "-k", pub_, out_, folder});
      testing::writeFile(log, logged(run) + "|" + checked.out);
      if (!holds(mounted, "mounted\n")) return 1;
      if (!holds(folder + "/gone", "dropped in 2\n")) return 2;
      return 0;
    });
    if (result == -1) GTEST_SKIP() << "no mount namespace can be had";
    EXPECT_EQ(result, 0);
    const std::string report = textOf(log);
    const std::string run = report.substr(0, report.rfind('|')), checked = report.substr(report.rfind('|') + 1);
    if (left) {
      EXPECT_EQ(run, "8|DrevixUpdate: cannot remove " + target + ": it is a mount point\n");
      continue;
    }
    const std::string relative = c.at.substr(4);
    EXPECT_EQ(run, "8|DrevixUpdate: " + target + " is a mount point: " + folder +
                       " cannot be exchanged with a new tree in one step while it holds one\n");
    EXPECT_NE(("\n" + checked).find("\n" + relative + ": a mount point, not read\n"), std::string::npos) << checked;
    EXPECT_FALSE(testing::fileExists(base + "/.app.drevix-staging"));
  }
}

// Folders nested past PATH_MAX, or deeper than the run has descriptors,
// that the release does not list: check tells them as extra, and the update
// removes them with the old tree, as any other path the release drops.
TEST_F(DrevixUpdateTest, DeepFoldersTheReleaseDoesNotListGoWithTheOldTree) {
  const struct {
    const char* name;
    std::string folder;
    int levels;
    rlim_t descriptors;  // for the update; 0: as they are
  } cases[] = {
      {"names past PATH_MAX", std::string(200, 'd'), 30, 0},
      {"more folders than descriptors", "d", 600, 64},
  };
  const std::string log = dir_.file("log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::removeTree(installed_);
    std::filesystem::copy(v1_, installed_, std::filesystem::copy_options::recursive);
    markInstalled(installed_, "org.example.app", 1);
    const std::string deepest = testing::makeDeepFolders(installed_ + "/deep", c.folder, c.levels);
    ASSERT_NE(deepest, "");
    testing::writeDeepFile(deepest + "/stray", testing::bytesOf("a stray\n"));

    RunResult before = check();
    EXPECT_EQ(before.status, 6) << before.err;
    EXPECT_NE(before.out.find("\ndeep: extra\ngone: extra\n"), std::string::npos) << before.out;
    int status = testing::inChild([&] {
      const rlimit limit{c.descriptors, c.descriptors};
      if (c.descriptors != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
      testing::writeFile(log, logged(update({"-q"})));
      return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(textOf(log), "0|");
    EXPECT_FALSE(testing::fileExists(installed_ + "/deep"));
    EXPECT_FALSE(testing::fileExists(dir_.file(".app.drevix-staging")));
    EXPECT_EQ(check().status, 0);
  }
}

// A run that failed may leave a kept file in the staged tree as a hard link
// to the installed one, which may share its inode with a file outside the
// folder too. A later run for a release that changes that file replaces it
// there rather than write into it: until the switch, the folder and the
// file outside stay as they were.
TEST_F(DrevixUpdateTest, AStagedHardLinkIsReplacedNotWrittenInto) {
  const Bytes first = testing::bytesOf("the first x\n"), second = testing::randomBytes(5000, 9);
  const Bytes added = testing::randomBytes(4321, 8);
  put(installed_, "x", first, 0644);
  const std::string outside = dir_.file("outside-x");
  ASSERT_EQ(link((installed_ + "/x").c_str(), outside.c_str()), 0);
  // Each release has x, then a file whose object the source lacks, so that
  // the run fails after x is placed: the first keeps x, the second changes it.
  const std::string keeps = dir_.file("keeps"), changes = dir_.file("changes");
  std::string missing;
  for (const auto& [out, sequence, x] : {std::tuple{keeps, 3, first}, std::tuple{changes, 4, second}}) {
    const std::string tree = out + "-tree";
    std::filesystem::copy(installed_, tree, std::filesystem::copy_options::recursive);
    std::filesystem::remove(tree + "/.drevix-release");  // the installed folder's, not the release's
    put(tree, "x", x, 0644);
    put(tree, "z", added, 0644);
    RunResult made = testing::runProgram(kTool, {"release", "-q", "--product", "org.example.app", "--name",
                                                 std::to_string(sequence), "--seq", std::to_string(sequence),
                                                 "--sign", sec_, out, tree});
    ASSERT_EQ(made.status, 0) << made.err;
    missing = objectOfSize(out, added.size());
    ASSERT_NE(missing, "");
    std::filesystem::rename(missing, dir_.file("object"));
  }
  RunResult kept = update({"-q"}, keeps);
  EXPECT_EQ(kept.status, 5) << kept.err;
  struct stat staged{}, installed{};
  ASSERT_EQ(lstat(dir_.file(".app.drevix-staging/x").c_str(), &staged), 0);
  ASSERT_EQ(lstat((installed_ + "/x").c_str(), &installed), 0);
  ASSERT_EQ(staged.st_ino, installed.st_ino) << "the first run was to keep x by a hard link";

  RunResult changed = update({"-q"}, changes);
  EXPECT_EQ(changed.status, 5) << changed.err;
  EXPECT_EQ(testing::readFile(installed_ + "/x"), first);
  EXPECT_EQ(testing::readFile(outside), first);

  std::filesystem::rename(dir_.file("object"), missing);
  RunResult finished = update({"-q"}, changes);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(testing::readFile(installed_ + "/x"), second);
  EXPECT_EQ(testing::readFile(outside), first);
  EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, changes, installed_}).status, 0);
}

bool setImmutable(const std::string& path, bool immutable) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A file of the old tree that cannot be removed (immutable) does not undo
// an update that reached the new release: the run succeeds and warns,
// naming the file, the cause and where the old tree is left. Later runs
// tell the same cause: one that finds the folder up to date warns and goes
// on, one that needs the staging name fails with it.
TEST_F(DrevixUpdateTest, AnOldTreeThatCannotBeRemovedIsToldWithItsCause) {
  put(v2_, "README", testing::bytesOf("version 3\n"), 0644);
  const std::string later = dir_.file("later");
  RunResult made = testing::runProgram(kTool, {"release", "-q", "--product", "org.example.app", "--name", "3.0",
                                               "--seq", "3", "--sign", sec_, later, v2_});
  ASSERT_EQ(made.status, 0) << made.err;
  testing::TempDir scratch{"/var/tmp"};
  const std::string fs = scratch.file("fs"), folder = fs + "/app", staging = fs + "/.app.drevix-staging";
  const std::string state = scratch.file("state"), log = scratch.file("log");
  ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
  int result = testing::inPrivateMounts([&] {
    if (!testing::mountTmpfs(fs, 4 << 20)) return 10;
    std::error_code failed;
    std::filesystem::copy(installed_, folder, std::filesystem::copy_options::recursive, failed);
    if (failed) return 11;
    if (!setImmutable(folder + "/gone", true)) return 20;
    auto run = [&](const std::string& flag, const std::string& source) {
      return testing::runProgram(kUpdate, {flag, "-k", pub_, "--state", state, source, folder});
    };
    RunResult updated = run("-q", out_), upToDate = run("--json", out_), needed = run("-q", later);
    const bool cleared = setImmutable(staging + "/gone", false);
    RunResult after = run("-q", later);
    testing::writeFile(log, logged(updated) + "\x1f" + logged(upToDate) + upToDate.out + "\x1f" + logged(needed) +
                                "\x1f" + logged(after));
    if (!cleared) return 12;
    if (testing::fileExists(staging)) return 13;
    return testing::runProgram(kTool, {"check", "-k", pub_, later, folder}).status == 0 ? 0 : 14;
  });
  if (result == -1) GTEST_SKIP() << "no mount namespace can be had";
  if (result == 20) GTEST_SKIP() << "cannot make a file immutable here (needs the superuser)";
  EXPECT_EQ(result, 0);
  const std::string cause = "cannot remove " + staging + "/gone: Operation not permitted";
  std::vector<std::string> runs;
  const std::string report = textOf(log);
  for (size_t at = 0; at <= report.size();) {
    const size_t end = std::min(report.find('\x1f', at), report.size());
    runs.push_back(report.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(runs.size(), 4u) << report;
  EXPECT_EQ(runs[0], "0|DrevixUpdate: warning: " + cause + "; the old release is left at " + staging + "\n");
  const std::string leftover = cause + "; what an earlier run left stays at " + staging;
  EXPECT_EQ(runs[1].substr(0, runs[1].find('{')), "0|DrevixUpdate: warning: " + leftover + "\n");
  EXPECT_NE(runs[1].find(", \"warnings\": [" + jsonString(leftover) + "]}\n"), std::string::npos) << runs[1];
  EXPECT_EQ(runs[2], "9|DrevixUpdate: " + cause + "\n");
  EXPECT_EQ(runs[3], "0|");
}

// A publisher puts a new signature in place just before its manifest: a
// run that read the old manifest just before and the new signature just
// after reads both once more, and takes the new release.
TEST_F(DrevixUpdateTest, APairReadAcrossAPublishIsReadAgain) {
  // A local source opens its files by openat2, the manifest first: the run
  // stops with the old manifest open.
  if (!testing::straceWorks()) GTEST_SKIP() << "needs strace, allowed to trace its child (Debian package strace)";
  RunResult published;
  RunResult run = testing::runStoppedAt(
      dir_.path(), {kUpdate, "-q", "-k", pub_, "--state", state_, out_, installed_}, "openat2", 1, "",
      [&] {
        published = testing::runProgram(kTool, {"release", "-q", "--product", "org.example.app", "--name", "3.0",
                                                "--seq", "3", "--sign", sec_, out_, v2_, patch_});
      });
  EXPECT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(textOf(installed_ + "/.drevix-release"), "drevix-release 1\nproduct org.example.app\nsequence 3\n");
  EXPECT_EQ(check().status, 0);
}

// Success is the state reached: updated, installed and up to date are
// status 0 and told apart by the message and the JSON's outcome, a dry run
// telling the outcome the run would reach, with the counts and bytes it
// plans.
TEST_F(DrevixUpdateTest, EveryStateReachedIsSuccessAndToldApart) {
  const std::string fresh = dir_.file("fresh");
  auto json = [&](const std::vector<std::string>& extra, const std::string& folder) {
    std::vector<std::string> args = {"--json", "-k", pub_, "--state", state_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {out_, folder});
    return testing::runProgram(kUpdate, args);
  };
  const struct {
    const char* what;
    std::vector<std::string> extra;
    bool fresh;
    std::string said;  // in the JSON
  } steps[] = {
      {"a dry run of an update",
       {"--dry-run"},
       false,
       "\"outcome\": \"updated\", \"dryRun\": true, \"kept\": 1, \"rebuilt\": 2, \"fetched\": 1, \"removed\": 1, "
       "\"fetchedBytes\": "},
      {"an update", {}, false, "\"outcome\": \"updated\", \"dryRun\": false, \"kept\": 1, \"rebuilt\": 2"},
      {"a dry run of an up-to-date folder",
       {"--dry-run"},
       false,
       "\"outcome\": \"up-to-date\", \"dryRun\": true, \"kept\": 4, \"rebuilt\": 0, \"fetched\": 0, \"removed\": 0"},
      {"an up-to-date folder", {}, false, "\"outcome\": \"up-to-date\", \"dryRun\": false"},
      {"a dry run of an install",
       {"--dry-run"},
       true,
       "\"outcome\": \"installed\", \"dryRun\": true, \"kept\": 0, \"rebuilt\": 0, \"fetched\": 4"},
      {"an install",
       {},
       true,
       "\"outcome\": \"installed\", \"dryRun\": false, \"kept\": 0, \"rebuilt\": 0, \"fetched\": 4"},
  };
  for (const auto& step : steps) {
    RunResult run = json(step.extra, step.fresh ? fresh : installed_);
    EXPECT_EQ(run.status, 0) << step.what << ": " << run.err;
    EXPECT_NE(run.out.find(step.said), std::string::npos) << step.what << ": " << run.out;
  }
  RunResult planned = json({"--dry-run"}, dir_.file("never"));
  EXPECT_NE(planned.out.find("\"plannedFetchBytes\": 203020, \"plannedRebuildBytes\": 0"), std::string::npos)
      << planned.out;
  RunResult dry = update({"--dry-run"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, quotedName(installed_) +
                         ": release 2.0 of org.example.app (sequence 2) is in place already; nothing would change\n");
}

// One command line for scripts: long options take their values after "="
// or as the next argument, "--" ends the options, --version prints the
// package's version, and a usage error shows the usage and where the help
// is.
TEST_F(DrevixUpdateTest, CommandLineConvention) {
  RunResult tool = testing::runProgram(kTool, {"--version"});
  ASSERT_EQ(tool.out.rfind("DrevixTool ", 0), 0u) << tool.out;
  RunResult version = testing::runProgram(kUpdate, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "DrevixUpdate " + tool.out.substr(11));
  RunResult help = testing::runProgram(kUpdate, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: DrevixUpdate [OPTION]... SOURCE FOLDER\n", 0), 0u) << help.out;

  const std::string weird = dir_.file("-weird");
  std::filesystem::rename(installed_, weird);
  RunResult run = testing::runProgram(kUpdate, {"--key=" + pub_, "--state=" + state_, "--quiet", "--timeout=60",
                                                "--min-rate", "1000", "--", out_, weird});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, out_, weird}).status, 0);

  const std::string usage =
      "usage: DrevixUpdate [-q] [--json] [--dry-run] [--adopt] [-k PUBKEY] [--state DIR] SOURCE FOLDER\n"
      "       DrevixUpdate --help | --version\n"
      "Try 'DrevixUpdate --help'\n";
  const struct {
    std::vector<std::string> args;
    std::string cause;
  } wrong[] = {
      {{"--bogus", out_, weird}, "unknown option --bogus"},
      {{"--quiet=yes", out_, weird}, "--quiet takes no value"},
      {{"--key"}, "--key needs a value"},
      {{out_}, "SOURCE and FOLDER are needed"},
      {{"--timeout=0", out_, weird}, "--timeout needs a number from 1 to 31536000, not 0"},
  };
  for (const auto& c : wrong) {
    RunResult refused = testing::runProgram(kUpdate, c.args);
    EXPECT_EQ(refused.status, 2) << c.cause;
    EXPECT_EQ(refused.err, "DrevixUpdate: " + c.cause + "\n" + usage);
    EXPECT_EQ(refused.out, "");
  }
}

// With --json a failure is one JSON object on standard output, besides the
// message on standard error, so that a script can always parse it.
TEST_F(DrevixUpdateTest, FailuresAreOneJsonObject) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string json;
  } cases[] = {
      {{"--json", "-k", otherPub_, "--state", state_, out_, installed_}, 3,
       "{\"error\": {\"code\": 14, \"name\": \"not authentic\", \"message\": "},
      {{"--json", "--bogus"}, 2,
       "{\"error\": {\"code\": 11, \"name\": \"invalid argument\", \"message\": \"unknown option --bogus\"}}\n"},
      {{"--json", "-k", pub_, "--state", state_, dir_.file("nothing"), installed_}, 5,
       "{\"error\": {\"code\": "},
  };
  for (const auto& c : cases) {
    RunResult run = testing::runProgram(kUpdate, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out.rfind(c.json, 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(run.err.rfind("DrevixUpdate: ", 0), 0u) << run.err;
  }
  std::string name = errorName(ErrorCode::kNotAuthentic);
  EXPECT_EQ(name, "not authentic");
}

// Over HTTP the client names itself, so that a server's log tells its
// requests apart.
TEST_F(DrevixUpdateTest, SendsItsUserAgent) {
  testing::HttpServer server(out_);
  RunResult tool = testing::runProgram(kTool, {"--version"});
  RunResult run = update({"-q"}, server.url());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> agents = server.userAgents();
  ASSERT_FALSE(agents.empty());
  for (const std::string& agent : agents) EXPECT_EQ(agent + "\n", "DrevixUpdate/" + tool.out.substr(11));
}

// On a terminal a line shows how far the run has come, from the patch
// file's first bytes on: paths, bytes of the planned total, and the rate;
// it is cleared before the summary, and never shown with -q or --json or
// into a pipe.
TEST_F(DrevixUpdateTest, ShowsItsProgressOnATerminalOnly) {
  testing::RunOptions onTerminal;
  onTerminal.stderrOnTerminal = true;
  const std::vector<std::string> args = {"-k", pub_, "--state", state_, out_, installed_};
  RunResult run = testing::runProgram(kUpdate, args, onTerminal);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::checkProgressLine(run.err, "DrevixUpdate: "), "");
  // While the patch file arrives the total is what the run would fetch
  // without it; once it is there, what the run fetches in all.
  const std::regex fetchingPatches("\rDrevixUpdate: [0-9.]+ kB of 20[0-9.]+ kB \\([0-9]+%\\) fetched\r");
  const std::regex allPlaced("\rDrevixUpdate: 7 of 7 paths, ([0-9.]+ kB) of \\1 \\(100%\\) fetched");
  EXPECT_TRUE(std::regex_search(run.err, fetchingPatches)) << run.err;
  EXPECT_TRUE(std::regex_search(run.err, allPlaced)) << run.err;
  EXPECT_NE(run.out.find("updated to release 2.0"), std::string::npos);
  for (const char* quiet : {"-q", "--json"}) {
    std::filesystem::remove_all(state_);
    std::vector<std::string> withQuiet = args;
    withQuiet.insert(withQuiet.begin(), quiet);
    RunResult silent = testing::runProgram(kUpdate, withQuiet, onTerminal);
    EXPECT_EQ(silent.status, 0) << silent.err;
    EXPECT_EQ(silent.err, "") << quiet;
  }
}

// A release with a folder anyone may write (mode 1777, as /tmp): what
// another user leaves there lends the release's files neither its owner
// nor its inode, whether in the installed folder or in the tree a killed
// run left beside it.
class SharedFolderTest : public DrevixUpdateTest {
 protected:
  void SetUp() override {
    DrevixUpdateTest::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to run an update beside another user";
    ASSERT_EQ(chmod(base_.path().c_str(), 0755), 0);
    const auto recursive = std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;
    std::filesystem::copy(v2_, tree_, recursive);
    ASSERT_EQ(mkdir((tree_ + "/pub").c_str(), 0755), 0);
    ASSERT_EQ(chmod((tree_ + "/pub").c_str(), 01777), 0);
    releaseInto(first_, tree_, "org.example.app", 3, "3.0");
    RunResult installed = run(first_);
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  }

  RunResult run(const std::string& release) {
    return testing::runProgram(kUpdate, {"-q", "-k", pub_, "--state", state_, release, folder_});
  }

  // `path` made by the user nobody with `content`; its inode.
  ino_t plantedByNobody(const std::string& path, const std::string& content) {
    EXPECT_EQ(testing::asNobody([&] {
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
                bool written = fd >= 0 && write(fd, content.data(), content.size()) == ssize_t(content.size());
                if (fd >= 0) close(fd);
                return written ? 0 : 1;
              }),
              0);
    struct stat status{};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_NE(status.st_uid, 0u);
    return status.st_ino;
  }

  // The release's file `name` in the shared folder, once release 4 holds it.
  struct stat releasedAfterUpdate(const std::string& name, const std::string& content) {
    testing::writeFile(tree_ + "/pub/" + name, content);
    chmod((tree_ + "/pub/" + name).c_str(), 0755);
    releaseInto(second_, tree_, "org.example.app", 4, "4.0");
    RunResult updated = run(second_);
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(textOf(folder_ + "/pub/" + name), content);
    EXPECT_EQ(testing::runProgram(kTool, {"check", "-k", pub_, second_, folder_}).status, 0);
    struct stat status{};
    EXPECT_EQ(lstat((folder_ + "/pub/" + name).c_str(), &status), 0);
    return status;
  }

  testing::TempDir base_{"/var/tmp"};
  std::string tree_ = base_.file("tree"), first_ = base_.file("out3"), second_ = base_.file("out4");
  std::string folder_ = base_.file("app");
};

TEST_F(SharedFolderTest, AFilePlantedInTheFolderLendsNoOwner) {
  for (const std::string content : {"planted\n", "the release's own\n"}) {
    SCOPED_TRACE(content);
    std::filesystem::remove(tree_ + "/pub/tool");
    std::filesystem::remove(folder_ + "/pub/tool");
    ino_t planted = plantedByNobody(folder_ + "/pub/tool", content);
    struct stat released = releasedAfterUpdate("tool", "the release's own\n");
    EXPECT_EQ(released.st_uid, 0u);
    EXPECT_EQ(released.st_gid, 0u);
    EXPECT_NE(released.st_ino, planted);
    std::filesystem::remove_all(second_);
    std::filesystem::remove_all(state_);
  }
}

TEST_F(SharedFolderTest, AFilePlantedInATreeAKilledRunLeftIsNotTaken) {
  // A run killed after it gave the staged folders their modes leaves a tree
  // of the superuser's, marked, with the shared folder open to all.
  const std::string staged = base_.file(".app.drevix-staging");
  std::filesystem::copy(folder_, staged, std::filesystem::copy_options::recursive);
  ASSERT_EQ(chmod(staged.c_str(), 0755), 0);
  ASSERT_EQ(chmod((staged + "/pub").c_str(), 01777), 0);
  ino_t planted = plantedByNobody(staged + "/pub/new3", "the release's own\n");
  struct stat released = releasedAfterUpdate("new3", "the release's own\n");
  EXPECT_EQ(released.st_uid, 0u);
  EXPECT_NE(released.st_ino, planted) << "the planted file was taken as the release's";
}


// Bundles: the release made with --from v1 has one for the installed
// folder (release 1) and one that installs into an empty folder.
class BundleTest : public DrevixUpdateTest {
 protected:
  void SetUp() override {
    DrevixUpdateTest::SetUp();
    if (IsSkipped()) return;
    from_ = {v1_};
    std::filesystem::remove_all(out_);
    release(2, "2.0", {patch_});
    manifest_ = textOf(out_ + "/manifest2");
  }
  // The bundle's name and size: the one made from a tree, or the install one.
  std::pair<std::string, uint64_t> bundle(bool install) const {
    for (size_t at = manifest_.find("# bundle "); at != std::string::npos; at = manifest_.find("# bundle ", at + 1)) {
      std::istringstream line(manifest_.substr(at + 9, manifest_.find('\n', at) - at - 9));
      std::string name, from;
      uint64_t size = 0;
      line >> name >> from >> size;
      if ((from == "install") == install) return {name, size};
    }
    ADD_FAILURE() << "no such bundle in " << manifest_;
    return {};
  }
  uint64_t sizeOf(const std::string& path) const { return std::filesystem::file_size(out_ + "/" + path); }
  // manifest2, the one with the bundles, changed by `edit`, signed again.
  void resign(const std::function<void(std::string&)>& edit) {
    std::string manifest = manifest_;
    edit(manifest);
    testing::writeFile(out_ + "/manifest2", manifest);
    ASSERT_EQ(unlink((out_ + "/manifest2.minisig").c_str()), 0);
    RunResult signedRun =
        testing::runProgram(kMinisign, {"-S", "-s", sec_, "-m", out_ + "/manifest2", "-t",
                                        "drevix-release product=org.example.app release=2.0 sequence=2"});
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(installed_)) {
      files[entry.path().lexically_relative(installed_)] = entry.is_regular_file() ? textOf(entry.path()) : "";
    }
    return files;
  }
  std::string manifest_;
};

// Where a bundle fits, a run asks for manifest2, its signature and that
// bundle, nothing else; a dry run for the first two only, and it tells what
// the run would transfer. Every case ends exactly at the release.
TEST_F(BundleTest, AFolderABundleFitsTakesItInOneRequest) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool install;
  } cases[] = {
      {"update", [] {}, false},
      {"first install", [this] { std::filesystem::remove_all(installed_); }, true},
      {"empty folder", [this] {
         std::filesystem::remove_all(installed_);
         std::filesystem::create_directory(installed_);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(installed_);
    std::filesystem::copy(v1_, installed_, std::filesystem::copy_options::recursive);
    markInstalled(installed_, "org.example.app", 1);
    std::filesystem::remove_all(state_);
    c.prepare();
    const auto [name, size] = bundle(c.install);
    const uint64_t signedBytes = sizeOf("manifest2") + sizeOf("manifest2.minisig");
    testing::HttpServer server(out_);
    RunResult dry = update({"--dry-run", "--json"}, server.url());
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("\"bundleBytes\": " + std::to_string(size) +
                           ", \"plannedTransferBytes\": " + std::to_string(signedBytes + size)),
              std::string::npos)
        << dry.out;
    // The two are asked for at once, in either order.
    std::vector<std::string> asked = server.requests();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/manifest2", "/manifest2.minisig"}));

    RunResult run = update({"--json"}, server.url());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"fetchedBytes\": " + std::to_string(signedBytes + size) + ","), std::string::npos)
        << run.out;
    asked = server.requests();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/bundles/" + name, "/manifest2", "/manifest2", "/manifest2.minisig",
                                               "/manifest2.minisig"}));
    EXPECT_EQ(server.requests().back(), "/bundles/" + name);
    EXPECT_EQ(check().status, 0);
  }
}

// A file changed by hand: no bundle was made for that folder, so the patch
// files and the objects bring it to the release, as without bundles.
TEST_F(BundleTest, AFolderNoBundleFitsFallsBackToPatchFilesAndObjects) {
  put(installed_, "added", testing::bytesOf("put there by hand\n"), 0644);
  testing::HttpServer server(out_);
  RunResult run = update({"-q"}, server.url());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(check().status, 0);
  bool bundles = false, patches = false;
  for (const std::string& request : server.requests()) {
    bundles |= request.rfind("/bundles/", 0) == 0;
    patches |= request.rfind("/patches/", 0) == 0;
  }
  EXPECT_FALSE(bundles);
  EXPECT_TRUE(patches);
}

// A byte of the bundle flipped on the server: its piece does not have the
// manifest's SHA-256 and is refused before it is decoded; the folder stays.
TEST_F(BundleTest, ADamagedPieceIsRefused) {
  const std::string name = bundle(false).first;
  const std::string path = out_ + "/bundles/" + name;
  Bytes bytes = testing::readFile(path);
  bytes[bytes.size() / 2] ^= 1;
  testing::writeFile(path, bytes);
  const auto before = snapshot();
  RunResult run = update({});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err, "DrevixUpdate: bundles/" + name + " is refused: piece 1 (bytes 0 to " +
                         std::to_string(bytes.size()) + ") does not have the SHA-256 the manifest gives it\n");
  EXPECT_EQ(snapshot(), before);
}

// A bundle that decodes to more than the manifest says is refused at the
// first byte past it, as one that decodes to less is.
TEST_F(BundleTest, ABundleLongerThanTheManifestSaysIsRefused) {
  const std::string name = bundle(false).first;
  const uint64_t size = bundle(false).second;
  const std::string sizes = " " + std::to_string(size) + " ";
  resign([&](std::string& manifest) {
    const size_t at = manifest.find(sizes, manifest.find("# bundle " + name));
    const size_t end = manifest.find('\n', at);
    const uint64_t unpacked = std::stoull(manifest.substr(at + sizes.size(), end - at - sizes.size()));
    manifest.replace(at + sizes.size(), end - at - sizes.size(), std::to_string(unpacked - 1));
  });
  const auto before = snapshot();
  RunResult run = update({});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("bundles/" + name + " is refused: it decodes to more than the "), std::string::npos)
      << run.err;
  EXPECT_EQ(snapshot(), before);
}

// A transfer of the bundle that breaks off is resumed with a range.
TEST_F(BundleTest, ABrokenTransferOfTheBundleResumes) {
  const std::string name = bundle(false).first;
  testing::HttpServer server(out_);
  testing::Misbehaviour drop(testing::Misbehaviour::Kind::kDropAfter, 1000);
  drop.times = 1;
  server.misbehave("/bundles/" + name, drop);
  RunResult run = update({"-q"}, server.url());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(check().status, 0);
  std::vector<std::string> requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/bundles/" + name + " Range: bytes=1000-"), 1)
      << ::testing::PrintToString(requests);
}

// A run that loses the bundle for good leaves the pieces it checked for
// the next run, which asks only for the rest.
TEST_F(BundleTest, ARunThatLosesTheBundleLeavesItsCheckedPiecesToTheNext) {
  put(v2_, "large", testing::randomBytes(1500000, 3), 0644);
  std::filesystem::remove_all(out_);
  release(2, "2.0", {patch_});
  manifest_ = textOf(out_ + "/manifest2");
  const std::string name = bundle(false).first;
  testing::HttpServer server(out_);
  // Each try gets 150 kB further, and the run gives up before the end,
  // with the first piece (1 MiB) whole.
  server.misbehave("/bundles/" + name, testing::Misbehaviour(testing::Misbehaviour::Kind::kDropAfter, 150000));
  const auto before = snapshot();
  RunResult lost = update({}, server.url());
  EXPECT_EQ(lost.status, 5) << lost.err;
  EXPECT_EQ(snapshot(), before);
  server.misbehave("/bundles/" + name, testing::Misbehaviour());
  RunResult resumed = update({"-q"}, server.url());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(check().status, 0);
  std::vector<std::string> requests = server.requests();
  EXPECT_EQ(requests.back(), "/bundles/" + name + " Range: bytes=1048576-") << ::testing::PrintToString(requests);
}

// A server that answers the next run's range with the whole bundle: the
// bundle is read again from its start, and its pieces taken as they come.
TEST_F(BundleTest, AResumeAnsweredWithTheWholeBundleStartsOver) {
  put(v2_, "large", testing::randomBytes(1500000, 3), 0644);
  std::filesystem::remove_all(out_);
  release(2, "2.0", {patch_});
  manifest_ = textOf(out_ + "/manifest2");
  const std::string name = bundle(false).first;
  testing::HttpServer server(out_);
  server.misbehave("/bundles/" + name, testing::Misbehaviour(testing::Misbehaviour::Kind::kDropAfter, 150000));
  EXPECT_EQ(update({}, server.url()).status, 5);
  server.misbehave("/bundles/" + name, testing::Misbehaviour(testing::Misbehaviour::Kind::kIgnoreRange));
  RunResult resumed = update({"-q"}, server.url());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(check().status, 0);
  std::vector<std::string> requests = server.requests();
  EXPECT_EQ(requests.back(), "/bundles/" + name + " Range: bytes=1048576-") << ::testing::PrintToString(requests);
}

// A release folder as a DrevixTool before manifest2 made it: the signed
// manifest only, which has no bundle lines. Read from there, the patch
// files and the objects bring the folder to the release, as before bundles.
TEST_F(BundleTest, AnOldStyleReleaseFolderIsUpdatedThroughPatchFilesAndObjects) {
  ASSERT_EQ(unlink((out_ + "/manifest2").c_str()), 0);
  ASSERT_EQ(unlink((out_ + "/manifest2.minisig").c_str()), 0);
  ASSERT_EQ(textOf(out_ + "/manifest").find("# bundle"), std::string::npos);
  testing::HttpServer server(out_);
  RunResult run = update({"-q"}, server.url());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(check().status, 0);
  const std::vector<std::string> requests = server.requests();
  EXPECT_NE(std::count(requests.begin(), requests.end(), "/manifest2"), 0);
  for (const char* asked : {"/manifest", "/manifest.minisig"}) {
    EXPECT_EQ(std::count(requests.begin(), requests.end(), asked), 1) << asked;
  }
  bool patches = false;
  for (const std::string& request : requests) {
    EXPECT_NE(request.rfind("/bundles/", 0), 0u) << request;
    patches |= request.rfind("/patches/", 0) == 0;
  }
  EXPECT_TRUE(patches);
}

// manifest2 is trusted as manifest is: without its signature, or signed by
// another key, it is refused with status 3, and manifest beside it, which
// verifies, is not taken instead.
TEST_F(BundleTest, AManifest2ThatIsNotSignedByTheKeyIsRefused) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string err;
  } cases[] = {
      {"no signature", [this] { ASSERT_EQ(unlink((out_ + "/manifest2.minisig").c_str()), 0); },
       "DrevixUpdate: " + out_ + ": the release is not signed (it has no manifest2.minisig)\n"},
      {"another key",
       [this] {
         ASSERT_EQ(unlink((out_ + "/manifest2.minisig").c_str()), 0);
         RunResult signedRun =
             testing::runProgram(kMinisign, {"-S", "-s", dir_.file("other.key"), "-m", out_ + "/manifest2", "-t",
                                             "drevix-release product=org.example.app release=2.0 sequence=2"});
         ASSERT_EQ(signedRun.status, 0) << signedRun.err;
       },
       ""},
  };
  const std::string signature = textOf(out_ + "/manifest2.minisig");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const auto before = snapshot();
    RunResult run = update({});
    EXPECT_EQ(run.status, 3) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_NE(run.err.find(c.err.empty() ? "signed by key " : "not signed"), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(), before);
    testing::writeFile(out_ + "/manifest2.minisig", signature);
  }
}

}  // namespace
}  // namespace drevix
