/*
 * Drives the upload-pack handlers with hand-made pkt-line requests and compares the reply bytes
 * with what git's smart HTTP protocol prescribes. A fixture builds a small repository in a fresh
 * temporary directory with the git program, opens it through the mirror manager and keeps one
 * native handler for the test; replies are gathered in memory. Other tests cover the shell
 * handler, the choice of a handler by name and the accepted protocol versions. A shell and git
 * must be on the search path.
 */
#include "tarrow/protocol/handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>

#include "base/files.h"
#include "tarrow/mirror/manager.h"
#include "tarrow/protocol/pktline.h"

namespace harbell::tarrow::protocol {
namespace {

// Gathers the whole reply in memory. Its write reports success each time, so a client that goes
// away is not simulated here.
class StringWriter : public Writer {
 public:
  Status write(std::string_view d) override {
    out.append(d);
    return ok();
  }
  std::string out;
};

// Runs cmd through the shell and returns its standard output without trailing newlines, so that a
// hash from rev-parse can be pasted straight into a request. A non-zero exit marks the test as
// failed but does not stop it: the caller goes on with whatever was printed.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A bare repository with three commits on main, plus a work clone that
// has the first one.
class NativeHandlerTest : public ::testing::Test {
 protected:
  // All three commits are made in the work tree w, and r.git is then cloned from it as a bare
  // repository, so the commits must exist before the clone.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarrow-native-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Identity and branch name are given on the command line so that the commits do not depend on
    // the machine's git configuration; the tests look for refs/heads/main by name.
    std::string g = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main";
    sh(g + " init -q " + dir_ + "/w && cd " + dir_ + "/w && for i in 1 2 3; do echo $i > f$i; " + g +
       " add f$i && " + g + " commit -qm c$i; done");
    sh("git clone -q --bare " + dir_ + "/w " + dir_ + "/r.git");
    c1_ = sh("git -C " + dir_ + "/w rev-parse HEAD~2");
    c3_ = sh("git -C " + dir_ + "/w rev-parse HEAD");
    // The manager is local and is destroyed when SetUp returns, while handler_ lives on. The tests
    // therefore rely on an opened repository staying usable without its manager.
    mirror::Manager m(dir_, logger_, "");
    auto repo = m.OpenRepository(dir_ + "/r.git");
    ASSERT_TRUE(repo) << repo.error().message();
    auto h = NewHandler("native", *repo, dir_ + "/r.git", logger_);
    ASSERT_TRUE(h);
    handler_ = std::move(*h);
  }
  void TearDown() override { (void)remove_all(dir_); }

  // Sends one request body and returns the complete reply, with a new writer for each call so that
  // replies do not run together. The empty stop token can never be triggered. On an error the test
  // is marked as failed and the bytes written so far are still returned.
  std::string upload(const std::string& body) {
    StringWriter w;
    auto st = handler_->HandleUploadPack({}, body, w);
    EXPECT_TRUE(st) << st.error().message();
    return w.out;
  }
  // The number of objects git reads from a pack.
  std::string index_pack(std::string_view pack) {
    std::string p = dir_ + "/in.pack";
    EXPECT_TRUE(write_file_atomic(p, pack));
    return sh("cd " + dir_ + " && git index-pack -o " + dir_ + "/in.idx " + p + " >/dev/null && git verify-pack -s " +
              dir_ + "/in.idx | grep -c '^non delta\\|^chain' || true");
  }

  // c1_ is the oldest commit, which the tests offer as a "have"; c3_ is the tip, which they "want"
  // and which descends from c1_.
  std::string dir_, c1_, c3_;
  log::Logger logger_{std::make_shared<log::CaptureHandler>()};
  std::unique_ptr<Handler> handler_;
};

TEST_F(NativeHandlerTest, AdvertisesHeadAndRefsAfterTheServiceHeader) {
  StringWriter w;
  ASSERT_TRUE(handler_->HandleInfoRefs({}, w));
  // The length prefix counts itself: 4 digits plus the 26 bytes of the service line make 30, or
  // 001e. The flush "0000" separates this header from the references.
  EXPECT_EQ(w.out.rfind("001e# service=git-upload-pack\n0000", 0), 0u);
  EXPECT_NE(w.out.find(c3_ + " HEAD\0", 0), std::string::npos);
  EXPECT_NE(w.out.find("multi_ack_detailed"), std::string::npos);
  EXPECT_NE(w.out.find("shallow"), std::string::npos);
  EXPECT_NE(w.out.find(c3_ + " refs/heads/main\n"), std::string::npos);
  EXPECT_EQ(w.out.substr(w.out.size() - 4), "0000");
}

// A request without wants, whether empty or a lone flush, is answered with just a flush. In the
// last row the prefix stops after the NAK, because with side-band the pack comes inside further
// packets and "PACK" does not follow directly.
TEST_F(NativeHandlerTest, AnswersShortRequests) {
  struct Case {
    std::string body;
    std::string want_prefix;
  } cases[] = {
      {"", "0000"},
      {"0000", "0000"},
      // Wants and a flush with nothing after them: NAK and the raw pack.
      {pkt_line("want " + c3_ + " ofs-delta\n") + "0000", "0008NAK\nPACK"},
      {pkt_line("want " + c3_ + " side-band-64k side-band\n") + "0000" + pkt_line("done\n"), "0008NAK\n"},
  };
  for (const auto& c : cases) {
    std::string out = upload(c.body);
    EXPECT_EQ(out.substr(0, c.want_prefix.size()), c.want_prefix) << c.body;
  }
}

TEST_F(NativeHandlerTest, SideBandFramesThePackAndEndsWithAFlush) {
  std::string out = upload(pkt_line("want " + c3_ + " side-band-64k side-band\n") + "0000" + pkt_line("done\n"));
  ASSERT_EQ(out.rfind("0008NAK\n", 0), 0u);
  // The NAK precedes the side-band stream and carries no band byte, so its 8 bytes are skipped
  // before the packets are read.
  PktReader r(std::string_view(out).substr(8));
  std::string pack;
  bool flushed = false;
  while (true) {
    auto p = r.next();
    ASSERT_TRUE(p);
    // Input that ends without a flush leaves the loop here with flushed still false, and the check
    // below the loop fails.
    if (!*p) break;
    if ((*p)->kind == Pkt::kFlush) {
      flushed = true;
      break;
    }
    // Band 1 carries pack data. A progress or error packet on another band would stop the test
    // here instead of being mixed into the pack.
    ASSERT_EQ((*p)->payload[0], '\1');
    // A side-band-64k packet holds at most 65520 bytes: 4 for the length, 1 for the band and 65515
    // of data.
    EXPECT_LE((*p)->payload.size() - 1, 65515u);
    pack.append((*p)->payload.substr(1));
  }
  EXPECT_TRUE(flushed);
  // The flush has to be the last thing in the reply; bytes after it would still be unread here.
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(pack.rfind("PACK", 0), 0u);
  index_pack(pack);  // fails the test when git cannot read it
}

TEST_F(NativeHandlerTest, SendsTheStoredEntriesOfAPackedMirror) {
  // Packed as the mirror packs what it clones, and fetched on top of that.
  sh("git -C " + dir_ + "/r.git repack -adq --write-bitmap-index");
  sh("cd " + dir_ + "/w && echo 4 > f4 && git -c user.name=t -c user.email=t@t add f4 && git -c user.name=t -c user.email=t@t "
     "commit -qm c4 && git push -q " + dir_ + "/r.git main");
  std::string c4 = sh("git -C " + dir_ + "/w rev-parse HEAD");
  // Each commit adds one file and so brings three objects: the commit, its tree and a blob. Three
  // commits give 9, all in the pack; the fourth makes 12, of which 3 go whole. When the client
  // already has c3_, only those 3 are sent. The counts are strings because log attributes are
  // compared as text.
  struct Case {
    std::string body;
    std::string objects, stored, whole;
  } cases[] = {
      {pkt_line("want " + c3_ + " ofs-delta\n") + "0000" + pkt_line("done\n"), "9", "9", "0"},
      // The new commit's objects are loose: they go whole, the rest as stored.
      {pkt_line("want " + c4 + " ofs-delta\n") + "0000" + pkt_line("done\n"), "12", "9", "3"},
      {pkt_line("want " + c4 + " ofs-delta\n") + "0000" + pkt_line("have " + c3_ + "\n") + pkt_line("done\n"), "3", "0", "3"},
  };
  auto capture = std::make_shared<log::CaptureHandler>();
  for (const auto& c : cases) {
    log::Logger logger{capture};
    // The repository is opened anew with the capturing logger: the fixture's handler_ was opened
    // before the repack and the push, and it logs to another capture.
    mirror::Manager m(dir_, logger, "");
    auto repo = m.OpenRepository(dir_ + "/r.git");
    ASSERT_TRUE(repo);
    auto h = NewHandler("native", *repo, dir_ + "/r.git", logger);
    ASSERT_TRUE(h);
    StringWriter w;
    ASSERT_TRUE((*h)->HandleUploadPack({}, c.body, w));
    // None of the requests asks for side-band, so the pack is raw and runs from this point to the
    // end of the reply.
    auto at = w.out.find("PACK");
    ASSERT_NE(at, std::string::npos) << c.body;
    auto entries = capture->entries();
    // All cases log to the same capture, so the search runs from the back; from the front it would
    // find the first case's entry each time.
    auto done = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) { return e.message == "packfile encoding completed"; });
    ASSERT_NE(done, entries.rend());
    EXPECT_EQ(done->attr("objects"), c.objects) << c.body;
    EXPECT_EQ(done->attr("stored"), c.stored) << c.body;
    EXPECT_EQ(done->attr("whole"), c.whole) << c.body;
    if (c.body.find("have") == std::string::npos) index_pack(w.out.substr(at));  // git reads it
  }
}

TEST_F(NativeHandlerTest, NegotiatesLikeGitsStatelessUploadPack) {
  // Over HTTP the server keeps nothing between rounds, so each request repeats the wants in front
  // of its haves.
  std::string wants = pkt_line("want " + c3_ + " multi_ack_detailed side-band-64k\n") + "0000";
  // A well-formed hash that the repository does not contain, so it can be offered as a "have" but
  // is never common.
  std::string unknown(40, 'e');
  // A round ending in a flush is acknowledged and gets no pack.
  std::string round = upload(wants + pkt_line("have " + unknown + "\n") + pkt_line("have " + c1_ + "\n") + "0000");
  // The unknown have gets no line of its own. It came before the common one, so there is no
  // "ready" either, although c3_ descends from c1_; the next round sends the same two in the other
  // order and gets it.
  EXPECT_EQ(round, pkt_line("ACK " + c1_ + " common\n") + pkt_line("NAK\n"));
  // Once every want descends from a common commit, the next unknown have
  // is answered "ready".
  round = upload(wants + pkt_line("have " + c1_ + "\n") + pkt_line("have " + unknown + "\n") + "0000");
  EXPECT_EQ(round, pkt_line("ACK " + c1_ + " common\n") + pkt_line("ACK " + unknown + " ready\n") + pkt_line("NAK\n"));
  // Only common commits in the round: "ready" at the flush.
  round = upload(wants + pkt_line("have " + c1_ + "\n") + "0000");
  EXPECT_EQ(round, pkt_line("ACK " + c1_ + " common\n") + pkt_line("ACK " + c1_ + " ready\n") + pkt_line("NAK\n"));
  // The final request gets the last common commit acknowledged, then a pack.
  std::string final = upload(wants + pkt_line("have " + c1_ + "\n") + pkt_line("done\n"));
  EXPECT_EQ(final.rfind(pkt_line("ACK " + c1_ + " common\n") + pkt_line("ACK " + c1_ + "\n"), 0), 0u) << final.substr(0, 200);
  // Without multi_ack: one plain ACK for the first common commit.
  std::string plain = upload(pkt_line("want " + c3_ + "\n") + "0000" + pkt_line("have " + c1_ + "\n") + "0000");
  // A plain ACK has no status word, and no NAK follows it at the flush.
  EXPECT_EQ(plain, pkt_line("ACK " + c1_ + "\n"));
}

TEST_F(NativeHandlerTest, DeepenSendsTheShallowListFirst) {
  std::string wants = pkt_line("want " + c3_ + " side-band-64k\n") + pkt_line("deepen 1\n") + "0000";
  // Depth 1 keeps only the tip, so c3_ itself becomes the shallow boundary. With "deepen" and no
  // "done" the reply ends after the shallow list, whereas wants and a flush alone get a pack at
  // once.
  EXPECT_EQ(upload(wants), pkt_line("shallow " + c3_ + "\n") + "0000");
  std::string full = upload(wants + pkt_line("done\n"));
  EXPECT_EQ(full.rfind(pkt_line("shallow " + c3_ + "\n") + "0000" + pkt_line("NAK\n"), 0), 0u);
}

TEST_F(NativeHandlerTest, RefusesMalformedRequests) {
  // The rows fail at different places: a version 2 command where a want is expected, a length that
  // is not hexadecimal, an unknown line after the wants' flush, and a well-formed want for an
  // object the repository lacks. The error prefix tells which step refused the request.
  struct Case {
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {pkt_line("command=fetch\n") + "0001" + "0000", "decoding upload request: "},
      {"zzzz", "peeking pkt-line: invalid pkt-line length"},
      {pkt_line("want " + c3_ + "\n") + "0000" + pkt_line("bogus\n"), "decoding upload-haves: "},
      {pkt_line("want " + std::string(40, 'a') + "\n") + "0000", "decoding upload request: not our ref"},
  };
  for (const auto& c : cases) {
    StringWriter w;
    auto st = handler_->HandleUploadPack({}, c.body, w);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message().rfind(c.error_prefix, 0), 0u) << st.error().message() << " for " << c.body;
  }
}

TEST_F(NativeHandlerTest, ShellAnswersInTheVersionTheClientAskedFor) {
  struct Case {
    const char* git_protocol;
    std::string want_prefix;
  } cases[] = {
      {"version=2", "000eversion 2\n"},
      // Without version 2 the client reads version 0, service header first.
      {"", "001e# service=git-upload-pack\n0000"},
      {"version=1", "001e# service=git-upload-pack\n0000"},
  };
  for (const auto& c : cases) {
    // The shell handler is given no repository object here and answers from the path alone.
    auto h = NewShellHandler(nullptr, dir_ + "/r.git", logger_, c.git_protocol);
    StringWriter w;
    ASSERT_TRUE(h->HandleInfoRefs({}, w));
    EXPECT_EQ(w.out.substr(0, c.want_prefix.size()), c.want_prefix) << c.git_protocol;
    // The version 2 advertisement lists capabilities and no references, so the tip's hash is
    // looked for only in the version 0 replies.
    if (std::string(c.git_protocol) != "version=2") {
      EXPECT_NE(w.out.find(c3_ + " HEAD"), std::string::npos);
    }
  }
}

TEST(HandlerFactoryTest, NamesAreExact) {
  log::Logger logger{std::make_shared<log::CaptureHandler>()};
  for (const char* name : {"Shell", "NATIVE", ""}) {
    // The repository is null and the path does not exist, yet the error is about the name. For the
    // empty name the message simply ends after the colon and space.
    auto h = NewHandler(name, nullptr, "/nonexistent", logger);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), std::string("unknown handler type: ") + name);
  }
  // A known name with a null repository yields an error value, not a crash on first use.
  auto n = NewHandler("native", nullptr, "/x", logger);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "repository cannot be nil for native handler");
}

TEST(HandlerFactoryTest, ProtocolVersions) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"", true}, {"version=2", true}, {"version=1", true}, {"version=0", false}, {"version=2:x", false}, {"Version=2", false}};
  // The whole value has to match, case included: "version=2:x" is refused although it starts with
  // an accepted value, and so is an explicit "version=0".
  for (const auto& c : cases) EXPECT_EQ(CheckProtocolVersion(c.value), c.ok) << c.value;
}

TEST(ShellHandlerTest, WithoutGitOnThePathBothOperationsFail) {
  log::Logger logger{std::make_shared<log::CaptureHandler>()};
  const char* old = getenv("PATH");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // once the variable changes.
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  auto h = NewShellHandler(nullptr, "/tmp", logger);
  StringWriter w;
  auto a = h->HandleInfoRefs({}, w);
  auto b = h->HandleUploadPack({}, "0000", w);
  // PATH belongs to the whole process, so it is restored before the first ASSERT: a failing ASSERT
  // returns at once, and later tests in this process would then not find git.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  // Creating the handler succeeds without git; the failure shows only when an operation runs, and
  // each operation puts its own prefix before the cause.
  EXPECT_EQ(a.error().message().rfind("git upload-pack --advertise-refs failed: ", 0), 0u) << a.error().message();
  EXPECT_EQ(b.error().message().rfind("GetGitExecutable: ", 0), 0u) << b.error().message();
}

}  // namespace
}  // namespace harbell::tarrow::protocol
