#include "tarrow/protocol/stored_pack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <set>

#include "base/files.h"
#include "tarrow/mirror/manager.h"

namespace harbell::tarrow::protocol {
namespace {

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

git_oid oid(const std::string& hex) {
  git_oid o;
  EXPECT_EQ(git_oid_fromstrn(&o, hex.data(), hex.size()), 0) << hex;
  return o;
}

// The type of every entry of a pack, read the way a client reads it.
std::vector<int> entry_types(std::string_view pack) {
  std::vector<int> types;
  if (pack.size() < 32 || pack.substr(0, 4) != "PACK") return types;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(pack[i]); };
  uint32_t n = (uint32_t{u(8)} << 24) | (uint32_t{u(9)} << 16) | (uint32_t{u(10)} << 8) | u(11);
  std::size_t i = 12;
  for (uint32_t k = 0; k < n; ++k) {
    if (i >= pack.size() - 20) return {};
    unsigned char c = u(i++);
    types.push_back((c >> 4) & 7);
    while (c & 0x80) c = u(i++);
    if (types.back() == 6) {
      while (u(i++) & 0x80) {
      }
    } else if (types.back() == 7) {
      i += 20;
    }
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pack.data() + i));
    z.avail_in = static_cast<uInt>(pack.size() - 20 - i);
    std::string sink(1 << 16, '\0');
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(sink.data());
      z.avail_out = static_cast<uInt>(sink.size());
      rc = inflate(&z, Z_NO_FLUSH);
    } while (rc == Z_OK);
    i += z.total_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return {};
  }
  return i + 20 == pack.size() ? types : std::vector<int>{};
}

// A bare repository whose history makes deltas (over 30 commits one file
// shrinks, so that its newer versions are stored as deltas of older ones,
// and one grows; an annotated tag on the way), packed with a bitmap as the
// mirror keeps it.
class StoredPackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tarrow-stored-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    template_ = tmpl;
    sh(g_ + " init -q " + template_ + "/w && cd " + template_ + "/w && for i in $(seq 1 30); do seq 1 $(((31 - i) * 40)) > f.txt; " +
       "echo $i >> g.txt; " + g_ + " add f.txt g.txt && " + g_ + " commit -qm c$i; if [ $i = 10 ]; then " + g_ +
       " tag -a -m t v1; fi; done");
    sh("git clone -q --bare " + template_ + "/w " + template_ + "/r.git && git -C " + template_ +
       "/r.git repack -adq --write-bitmap-index");
  }
  static void TearDownTestSuite() { (void)remove_all(template_); }

  void SetUp() override {
    char tmpl[] = "/tmp/tarrow-stored-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sh("cp -a " + template_ + "/w " + template_ + "/r.git " + dir_);
    repo_ = mirror::Manager(dir_, logger_, "").OpenRepository(dir_ + "/r.git").value();
  }
  void TearDown() override { (void)remove_all(dir_); }

  std::string rev(const std::string& what) { return sh("git -C " + dir_ + "/r.git rev-parse " + what); }

  // A commit on main that the stored pack lacks: its objects are loose.
  void commit_loose() {
    sh("cd " + dir_ + "/w && seq 1 2000 > f.txt && " + g_ + " commit -qam loose && git push -q " + dir_ + "/r.git main");
  }

  struct Packed {
    std::string pack;
    StoredPackWriter::Stats stats;
    std::size_t count = 0;
  };
  Packed pack(const std::vector<std::string>& wants, const std::vector<std::string>& haves, bool ofs = true) {
    Packed p;
    auto w = StoredPackWriter::Open(repo_->get(), dir_ + "/r.git");
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return p;
    std::vector<git_oid> want, have;
    for (const auto& x : wants) want.push_back(oid(rev(x)));
    for (const auto& x : haves) have.push_back(oid(rev(x)));
    auto st = (*w)->add_reachable(want, have, {});
    EXPECT_TRUE(st) << st.error().message();
    st = (*w)->write(ofs, {}, [&](std::string_view d) {
      p.pack.append(d);
      return ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    p.stats = (*w)->stats();
    p.count = (*w)->object_count();
    return p;
  }

  // Feeds a pack to a repository that holds what the client had (the
  // history of have, or nothing) and returns the objects it then reaches
  // from tips; git fails the test when the pack is unreadable or leaves an
  // object out.
  std::string receive(const std::string& pack, const std::string& have, const std::string& tips) {
    std::string c = dir_ + "/c" + std::to_string(++clients_) + ".git";
    sh("git init -q --bare -b main " + c);
    if (!have.empty()) sh("git -C " + dir_ + "/r.git push -q " + c + " " + have + ":refs/heads/have");
    EXPECT_TRUE(write_file_atomic(dir_ + "/in.pack", pack));
    sh("git -C " + c + " index-pack --stdin < " + dir_ + "/in.pack > /dev/null");
    return sh("git -C " + c + " rev-list --objects " + tips + " | sort | sha1sum");
  }

  static inline const std::string g_ = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main";
  static inline std::string template_;
  std::string dir_;
  int clients_ = 0;
  log::Logger logger_{std::make_shared<log::CaptureHandler>()};
  std::shared_ptr<mirror::Repository> repo_;
};

TEST_F(StoredPackTest, SendsWhatTheClientLacksWithTheStoredDeltas) {
  struct Case {
    const char* name;
    std::vector<std::string> wants, haves;
    bool drop_bitmap, loose, ofs, bitmap;
  } cases[] = {
      {"clone", {"main", "v1"}, {}, false, false, true, true},
      {"clone, reference deltas", {"main", "v1"}, {}, false, false, false, true},
      {"clone, no bitmap", {"main", "v1"}, {}, true, false, true, false},
      // Older history than the pack's first entries: every offset changes.
      {"clone of an older commit", {"main~12"}, {}, false, false, true, true},
      {"fetch of older history", {"main~12"}, {"main~25"}, false, false, true, true},
      {"fetch", {"main"}, {"main~12"}, false, false, true, true},
      {"fetch, no bitmap", {"main"}, {"main~12"}, true, false, true, false},
      // Commits newer than the bitmap are walked down to what it knows.
      {"fetch of loose objects", {"main"}, {"main~1"}, false, true, true, true},
      {"clone with loose objects", {"main"}, {}, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    if (c.drop_bitmap) sh("rm " + dir_ + "/r.git/objects/pack/*.bitmap");
    if (c.loose) commit_loose();
    std::string tips;
    for (const auto& w : c.wants) tips += " " + rev(w);
    Packed p = pack(c.wants, c.haves, c.ofs);
    EXPECT_EQ(p.stats.bitmap, c.bitmap);
    std::vector<int> types = entry_types(p.pack);
    ASSERT_EQ(types.size(), p.count);
    std::string have = c.haves.empty() ? "" : rev(c.haves[0]);
    EXPECT_EQ(receive(p.pack, have, tips), sh("git -C " + dir_ + "/r.git rev-list --objects" + tips + " | sort | sha1sum"));
    std::set<int> kinds(types.begin(), types.end());
    if (c.haves.empty()) {
      // Every stored object goes as stored, the deltas as deltas of the
      // kind the client reads.
      EXPECT_EQ(p.count, std::stoul(sh("git -C " + dir_ + "/r.git rev-list --objects" + tips + " | wc -l")));
      EXPECT_EQ(p.stats.whole, c.loose ? 3u : 0u);  // a loose commit, its tree, one file
      EXPECT_GT(p.stats.deltas, 10u);
      EXPECT_EQ(kinds.count(c.ofs ? 6 : 7), 1u);
      EXPECT_EQ(kinds.count(c.ofs ? 7 : 6), 0u);
    } else {
      // The history the client has stays behind; so do the bases of
      // stored deltas it holds, and those objects go whole.
      EXPECT_LT(p.count, std::stoul(sh("git -C " + dir_ + "/r.git rev-list --objects " + rev("main") + " | wc -l")) / 2);
      EXPECT_GT(p.stats.whole, 0u);
      EXPECT_EQ(kinds.count(7), 0u);
    }
  }
}

TEST_F(StoredPackTest, AShallowPackHoldsTheCommitsWithTheirTrees) {
  auto w = StoredPackWriter::Open(repo_->get(), dir_ + "/r.git");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add_commits({oid(rev("main")), oid(rev("main~1"))}, {oid(rev("main"))}, {}));
  std::string pack;
  ASSERT_TRUE((*w)->write(true, {}, [&](std::string_view d) {
    pack.append(d);
    return ok();
  }));
  // Two commits, their two trees, two versions of each file.
  EXPECT_EQ((*w)->object_count(), 8u);
  EXPECT_EQ(entry_types(pack).size(), 8u);
  std::string c = dir_ + "/s.git";
  sh("git init -q --bare -b main " + c + " && echo " + rev("main~1") + " > " + c + "/shallow");
  ASSERT_TRUE(write_file_atomic(dir_ + "/in.pack", pack));
  sh("git -C " + c + " index-pack --stdin < " + dir_ + "/in.pack > /dev/null && git -C " + c + " update-ref refs/heads/main " +
     rev("main") + " && git -C " + c + " fsck --no-dangling");
}

TEST_F(StoredPackTest, ADamagedStoredEntryStopsThePack) {
  std::string packfile = sh("ls " + dir_ + "/r.git/objects/pack/*.pack");
  // One byte of the compressed data in the middle of the pack.
  sh("chmod u+w " + packfile + " && printf '\\377' | dd of=" + packfile + " bs=1 seek=$(($(stat -c %s " + packfile +
     ") / 2)) conv=notrunc status=none");
  auto w = StoredPackWriter::Open(repo_->get(), dir_ + "/r.git");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add_reachable({oid(rev("main"))}, {}, {}));
  std::string out;
  auto st = (*w)->write(true, {}, [&](std::string_view d) {
    out.append(d);
    return ok();
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("does not match its checksum"), std::string::npos) << st.error().message();
}

TEST_F(StoredPackTest, StopsWhenTheRequestEnds) {
  auto w = StoredPackWriter::Open(repo_->get(), dir_ + "/r.git");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add_reachable({oid(rev("main"))}, {}, {}));
  std::stop_source src;
  src.request_stop();
  auto st = (*w)->write(true, src.get_token(), [](std::string_view) { return ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kCanceled));
}

}  // namespace
}  // namespace harbell::tarrow::protocol
