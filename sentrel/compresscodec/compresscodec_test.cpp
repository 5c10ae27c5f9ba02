#include "sentrel/compresscodec/compresscodec.h"

#include "base/body_budget.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace harbell::sentrel::compresscodec {
namespace {

const Codec* const kAll[] = {&Plain(), &Gzip(), &Zstd(), &XZ()};

std::string sample() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "{\"name\":\"pkg-" + std::to_string(i % 97) + "\",\"version\":\"1.0\"}\n";
  return s;
}

TEST(CompressCodecTest, FromExtension) {
  struct Case {
    std::string path;
    const Codec* want;
  };
  const std::vector<Case> cases = {
      {"Packages.GZ", &Gzip()}, {"primary.xml.gz", &Gzip()}, {"repodata.json.zst", &Zstd()},
      {"a.xz", &XZ()},          {".gz", &Gzip()},            {"a.bz2", nullptr},
      {"a.zip", nullptr},       {"a.z", nullptr},            {"a.gz.json", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(FromExtension(c.path), c.want) << c.path;
}

TEST(CompressCodecTest, RoundTripsEveryCodec) {
  for (const std::string& data : {sample(), std::string()}) {
    for (const Codec* c : kAll) {
      auto packed = CompressAll(*c, data);
      ASSERT_TRUE(packed) << c->Name();
      if (c != &Plain() && !data.empty()) {
        EXPECT_LT(packed->size(), data.size() / 10) << c->Name();
      }
      auto back = DecompressAll(*c, *packed);
      ASSERT_TRUE(back) << c->Name() << ": " << back.error().message();
      EXPECT_EQ(*back, data) << c->Name();
    }
  }
}

// A text handed over in pieces (empty ones, ones that straddle the
// compressor's blocks, one byte each) compresses to what reads back as the
// whole text, under every codec, whether it shrinks or not; a count that is
// not what was announced is refused.
TEST(CompressCodecTest, PiecesCompressAsTheWholeText) {
  std::string repeated = sample();
  while (repeated.size() < (size_t{3} << 20)) repeated += repeated;
  std::string noise(size_t{2} << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& ch : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  for (const std::string& text : {repeated, noise}) {
    std::vector<size_t> cuts = {0, 0, 1, 7, 4096, 262143, 262144, 262145, 1 << 20};
    auto pieces = [&](const auto& put) {
      size_t at = 0;
      for (size_t cut : cuts) {
        size_t n = std::min(cut, text.size() - at);
        put(std::string_view(text).substr(at, n));
        at += n;
      }
      for (int i = 0; i < 1000 && at < text.size(); ++i) put(std::string_view(text).substr(at++, 1));
      put(std::string_view(text).substr(at));
    };
    for (const Codec* c : kAll) {
      SCOPED_TRACE(std::string(c->Name()));
      auto packed = CompressPieces(*c, text.size(), pieces);
      ASSERT_TRUE(packed) << packed.error().message();
      auto back = DecompressAll(*c, *packed, text.size());
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == text);
    }
    for (size_t announced : {text.size() - 1, text.size() + 1}) {
      auto packed = CompressPieces(Zstd(), announced, pieces);
      ASSERT_FALSE(packed);
      EXPECT_EQ(packed.error().message().rfind("compress: zstd: ", 0), 0u) << packed.error().message();
    }
  }
}

// Held bytes are what DecompressAll returns, charged to the body budget
// while held and given back after; a body it refuses is refused with the
// same error.
TEST(CompressCodecTest, HeldBytesAreTheDecompressedTextChargedWhileHeld) {
  const std::string text = sample();
  for (const Codec* c : kAll) {
    SCOPED_TRACE(std::string(c->Name()));
    auto packed = *CompressAll(*c, text);
    const size_t before = BodyBudget::process().used();
    {
      auto held = DecompressHeld(*c, packed, text.size());
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_TRUE((*held)->view() == text);
      if (c != &Plain()) EXPECT_GE(BodyBudget::process().used(), before + text.size());
    }
    EXPECT_EQ(BodyBudget::process().used(), before);
    for (const std::string& bad : {packed.substr(0, packed.size() / 2), std::string("not compressed at all")}) {
      if (c == &Plain()) break;
      auto all = DecompressAll(*c, bad, text.size());
      auto held = DecompressHeld(*c, bad, text.size());
      ASSERT_FALSE(all);
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message(), all.error().message());
    }
    auto over = DecompressHeld(*c, packed, text.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_TRUE(is(over.error(), ErrTooLarge)) << over.error().message();
    EXPECT_EQ(BodyBudget::process().used(), before);
  }
}

// A zstd frame as a writer that streams without knowing the size writes
// it: no size in its header.
std::string zstdUnsized(std::string_view text) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(text.size()) + 64, '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_compressStream2(c, &ob, &in, ZSTD_e_continue);
  while (ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

std::string largeSample() {
  std::string text = sample();
  while (text.size() < (size_t{6} << 20)) text += text + std::to_string(text.size());
  return text;
}

// The text an unfolding decompression writes, read while it is written:
// what it says is written is the text's start, the whole is the text, and
// it is charged to the body budget until it is gone; a body whose size is
// not stated up front, or another codec's, is whole at once.
TEST(CompressCodecTest, UnfoldingIsReadWhileItIsWritten) {
  const std::string text = largeSample();
  const std::string frame = *CompressAll(Zstd(), text);
  struct Case {
    std::string name;
    const Codec* codec;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"zstd", &Zstd(), frame},
      {"zstd without its size", &Zstd(), zstdUnsized(text)},
      {"two zstd frames", &Zstd(), *CompressAll(Zstd(), text.substr(0, 1000)) + *CompressAll(Zstd(), text.substr(1000))},
      {"gzip", &Gzip(), *CompressAll(Gzip(), text)},
      {"xz", &XZ(), *CompressAll(XZ(), text)},
      {"plain", &Plain(), text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = BodyBudget::process().used();
    {
      auto u = DecompressUnfolding(*c.codec, c.body, text.size());
      ASSERT_TRUE(u) << u.error().message();
      const std::string_view whole = (*u)->whole();
      ASSERT_EQ(whole.size(), text.size());
      if (c.codec != &Plain()) EXPECT_GE(BodyBudget::process().used(), before + text.size());
      size_t at = 0;
      int reads = 0;
      while (at < text.size()) {
        const size_t n = (*u)->written(at + 4096);
        ASSERT_GT(n, at);
        ASSERT_TRUE(whole.substr(at, n - at) == std::string_view(text).substr(at, n - at)) << at;
        at = n;
        ++reads;
      }
      EXPECT_GT(reads, 0);
      auto done = (*u)->done();
      EXPECT_TRUE(done) << done.error().message();
      EXPECT_TRUE(whole == text);
    }
    EXPECT_EQ(BodyBudget::process().used(), before);
  }
  // An unfolding let go before it is done stops, and gives its share back.
  const size_t before = BodyBudget::process().used();
  {
    auto u = DecompressUnfolding(Zstd(), frame, text.size());
    ASSERT_TRUE(u);
    (*u)->written(1);
  }
  EXPECT_EQ(BodyBudget::process().used(), before);
}

// A body an unfolding decompression refuses, up front or at its end, is
// refused with DecompressAll's error, and nothing stays charged.
TEST(CompressCodecTest, UnfoldingRefusesWhatDecompressAllRefuses) {
  const std::string text = largeSample();
  const std::string frame = *CompressAll(Zstd(), text);
  std::string flipped = frame;
  flipped[flipped.size() / 2] ^= 0x5A;
  std::string lastByte = frame;
  lastByte[lastByte.size() - 1] ^= 0x01;  // inside the checksum
  std::string small;
  for (int i = 0; i < 1000; ++i) small += static_cast<char>('a' + (i * 7) % 26);
  std::string overstated = *CompressAll(Zstd(), small);
  ASSERT_EQ(static_cast<unsigned char>(overstated[4]), 0x64);  // one segment, a two-byte size, a checksum
  overstated[5] = static_cast<char>((60000 - 256) & 0xff);
  overstated[6] = static_cast<char>((60000 - 256) >> 8);
  struct Case {
    std::string name;
    std::string body;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {"damaged in the middle", flipped, text.size()},
      {"damaged checksum", lastByte, text.size()},
      {"truncated", frame.substr(0, frame.size() / 2), text.size()},
      {"not zstd", "not zstd at all", text.size()},
      {"past the ceiling", frame, text.size() - 1},
      {"garbage after the frame", frame + "x", text.size()},
      // Frames that state more than the ceiling but are damaged before it:
      // the damage is what refuses them.
      {"stating more than it holds", overstated, 10000},
      {"stating 4 GB under a dictionary", std::string("\x28\xb5\x2f\xfd\xa1\x08\x28\xb5\x2f\xfd\x23\x08\x58\x29", 14),
       10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = BodyBudget::process().used();
    auto all = DecompressAll(Zstd(), c.body, c.limit);
    ASSERT_FALSE(all);
    {
      auto u = DecompressUnfolding(Zstd(), c.body, c.limit);
      std::optional<Error> err;
      if (!u) {
        err = u.error();
      } else {
        (*u)->written(c.limit);
        auto done = (*u)->done();
        ASSERT_FALSE(done);
        err = done.error();
      }
      EXPECT_EQ(err->message(), all.error().message());
      EXPECT_EQ(is(*err, ErrTooLarge), is(all.error(), ErrTooLarge));
    }
    EXPECT_EQ(BodyBudget::process().used(), before);
  }
  // A size the budget has no room for is refused before anything is written.
  {
    auto held = BudgetCharge::take(BodyBudget::process(),
                                   BodyBudget::process().limit() - BodyBudget::process().used() - text.size() / 2);
    ASSERT_TRUE(held);
    auto u = DecompressUnfolding(Zstd(), frame, text.size());
    ASSERT_FALSE(u);
    EXPECT_TRUE(is(u.error(), ErrBodyBudget)) << u.error().message();
  }
}

// What is written while the compressor reads compresses to exactly the
// bytes one call over the whole text gives, under every codec, at sizes on
// and around the compressor's blocks and past its window; a count that is
// not what was announced is refused.
TEST(CompressCodecTest, WrittenWhileCompressedIsCompressedAsTheWholeText) {
  std::string noise(size_t{1} << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& ch : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x % 64 + 32);
  }
  const std::string large = largeSample() + largeSample();
  std::vector<std::string> texts;
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{131071}, size_t{131072}, size_t{131073},
                   size_t{262144}, size_t{262144 * 3}, size_t{1} << 20}) {
    texts.push_back(noise.substr(0, n));
  }
  texts.push_back(large);
  texts.push_back(large.substr(0, size_t{9} << 20));  // a whole number of blocks, past the window
  for (const std::string& text : texts) {
    auto pieces = [&](const auto& put) {
      size_t at = 0;
      for (size_t cut : {size_t{0}, size_t{7}, size_t{4096}, size_t{262143}, size_t{1}}) {
        const size_t n = std::min(cut, text.size() - at);
        put(std::string_view(text).substr(at, n));
        at += n;
      }
      while (at < text.size()) {
        const size_t n = std::min<size_t>(99991, text.size() - at);
        put(std::string_view(text).substr(at, n));
        at += n;
      }
    };
    // All of it at once, and a writer that lingers before it is done: the
    // compressor sees the whole text before it knows it is whole.
    auto lingering = [&](const auto& put) {
      put(std::string_view(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    for (const Codec* c : kAll) {
      SCOPED_TRACE(std::string(c->Name()) + " " + std::to_string(text.size()));
      if (c == &XZ() && text.size() > (size_t{1} << 20)) continue;  // slow, and the same code as any size
      const std::string want = *CompressAll(*c, text);
      auto packed = CompressWritten(*c, text.size(), pieces);
      ASSERT_TRUE(packed) << packed.error().message();
      EXPECT_TRUE(*packed == want);
      packed = CompressWritten(*c, text.size(), lingering);
      ASSERT_TRUE(packed) << packed.error().message();
      EXPECT_TRUE(*packed == want) << "lingering";
    }
    if (text.empty()) continue;
    for (size_t announced : {text.size() - 1, text.size() + 1}) {
      auto packed = CompressWritten(Zstd(), announced, pieces);
      ASSERT_FALSE(packed);
      EXPECT_EQ(packed.error().message().rfind("compress: zstd: ", 0), 0u) << packed.error().message();
    }
  }
}

TEST(CompressCodecTest, GzipIsReproducibleWithFixedHeader) {
  auto a = *CompressAll(Gzip(), "data");
  auto b = *CompressAll(Gzip(), "data");
  EXPECT_EQ(a, b);
  ASSERT_GE(a.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(a[3]), 0);    // no name, comment or extra
  EXPECT_EQ(a.substr(4, 4), std::string(4, '\0'));   // modification time 0
  EXPECT_EQ(static_cast<unsigned char>(a[9]), 255);  // operating system unknown
}

TEST(CompressCodecTest, ConcatenatedMembersAndStreamsReadAsOne) {
  std::string gz = *CompressAll(Gzip(), "first ") + *CompressAll(Gzip(), "second");
  EXPECT_EQ(*DecompressAll(Gzip(), gz), "first second");
  // xz allows zero padding in multiples of four bytes between streams.
  std::string xz = *CompressAll(XZ(), "first ") + std::string(4, '\0') + *CompressAll(XZ(), "second");
  EXPECT_EQ(*DecompressAll(XZ(), xz), "first second");
  std::string zst = *CompressAll(Zstd(), "first ") + *CompressAll(Zstd(), "second");
  EXPECT_EQ(*DecompressAll(Zstd(), zst), "first second");
}

TEST(CompressCodecTest, ReadsWhatTheStandardToolsWrite) {
  // The command-line tools are independent writers of the same formats.
  std::string data = sample();
  char dir[] = "/tmp/compresscodec-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in";
  std::ofstream(in, std::ios::binary) << data;
  struct Tool {
    std::string cmd;
    const Codec* codec;
  };
  const std::vector<Tool> tools = {{"gzip -9 -c", &Gzip()}, {"xz -c", &XZ()}, {"zstd -q -19 -c", &Zstd()}};
  for (const auto& t : tools) {
    std::string out = in + "." + std::string(t.codec->Name());
    std::string cmd = t.cmd + " " + in + " > " + out;
    if (std::system(cmd.c_str()) != 0) {
      if (std::getenv("CI") != nullptr) {
        ADD_FAILURE() << "tool missing: " << t.cmd;
      } else {
        GTEST_LOG_(WARNING) << "tool missing: " << t.cmd;
      }
      continue;
    }
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto back = DecompressAll(*t.codec, ss.str());
    ASSERT_TRUE(back) << t.cmd << ": " << back.error().message();
    EXPECT_EQ(*back, data) << t.cmd;
    // And the tools read what the codecs write.
    std::string mine = out + ".mine";
    std::ofstream(mine, std::ios::binary) << *CompressAll(*t.codec, data);
    std::string tool = t.cmd.substr(0, t.cmd.find(' '));
    std::string check = tool + " -d -c " + mine + " | cmp -s - " + in;
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(CompressCodecTest, CeilingIsExactAndBombsAreRefused) {
  const size_t limit = 1 << 20;
  for (const Codec* c : kAll) {
    std::string exact(limit, 'a');
    auto packed = *CompressAll(*c, exact);
    auto ok = DecompressAll(*c, packed, limit);
    ASSERT_TRUE(ok) << c->Name();
    EXPECT_EQ(ok->size(), limit);
    auto over = DecompressAll(*c, *CompressAll(*c, exact + "a"), limit);
    ASSERT_FALSE(over) << c->Name();
    EXPECT_EQ(over.error().message(), "decompressed payload exceeds 1048576 bytes");
    EXPECT_TRUE(is(over.error(), ErrTooLarge));
  }
  // A small body that expands a thousandfold past the ceiling.
  std::string zeros(size_t{16} << 20, '\0');
  for (const Codec* c : {&Gzip(), &Zstd(), &XZ()}) {
    auto bomb = *CompressAll(*c, zeros);
    EXPECT_LT(bomb.size(), size_t{64} << 10);
    auto r = DecompressAll(*c, bomb, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "decompressed payload exceeds 1048576 bytes");
  }
}

TEST(CompressCodecTest, CorruptAndTruncatedInput) {
  std::string gz = *CompressAll(Gzip(), sample());
  std::string zs = *CompressAll(Zstd(), sample());
  std::string xz = *CompressAll(XZ(), sample());
  struct Case {
    const Codec* codec;
    std::string body;
    std::string prefix;
  };
  std::string flipped = gz;
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
  const std::vector<Case> cases = {
      {&Gzip(), "not gzip at all", "decompress: gzip: "},
      {&Gzip(), "", "decompress: gzip: "},
      {&Gzip(), gz.substr(0, gz.size() / 2), "decompress read: gzip: "},
      {&Gzip(), flipped, "decompress read: gzip: "},
      {&Gzip(), gz + "garbage", "decompress read: gzip: "},
      {&Zstd(), "not zstd", "decompress: zstd: "},
      {&Zstd(), zs.substr(0, zs.size() / 2), "decompress read: zstd: "},
      {&XZ(), "not xz", "decompress: xz: "},
      {&XZ(), xz.substr(0, xz.size() / 2), "decompress read: xz: "},
  };
  for (const auto& c : cases) {
    auto r = DecompressAll(*c.codec, c.body);
    ASSERT_FALSE(r) << c.codec->Name() << " " << c.prefix;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  EXPECT_EQ(*DecompressAll(Plain(), "not gzip at all"), "not gzip at all");
}

// Records how many decompressions overlap.
class SlowCodec : public Codec {
 public:
  Result<std::string> Compress(std::string_view d) const override { return std::string(d); }
  Result<std::string> Decompress(std::string_view body, size_t) const override {
    int now = ++running_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running_;
    return std::string(body);
  }
  std::string_view Name() const override { return "slow"; }
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> peak_{0};
};

TEST(CompressCodecTest, ConcurrentDecompressionsAreLimited) {
  Limits saved = GetLimits();
  SetLimits({.max_bytes = 1 << 20, .max_concurrent = 2});
  SlowCodec slow;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(DecompressAll(slow, "x")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(slow.peak_.load(), 2);
  // The configured ceiling applies to every codec, Plain included.
  auto r = DecompressAll(Plain(), std::string((1 << 20) + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decompressed payload exceeds 1048576 bytes");
  SetLimits(saved);
}

// Holds all of the process's body budget but room bytes, as other reads
// in flight would.
BudgetCharge leave_room(size_t room) {
  auto& b = BodyBudget::process();
  auto c = BudgetCharge::take(b, b.limit() - b.used() - room);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Every codec's output and decoder state count against the process-wide
// body budget: a decompression it has no room for is refused, and what was
// charged comes back when it ends either way.
TEST(CompressCodecTest, DecompressionsAreChargedToTheBodyBudget) {
  const size_t MiB = size_t{1} << 20;
  std::string small(2 * MiB, 'a'), large(32 * MiB, '\0');
  struct Case {
    const std::string* data;
    size_t room;
    bool refused;
  } cases[] = {{&small, 24 * MiB, false}, {&large, 24 * MiB, true}, {&large, 96 * MiB, false}};
  for (const Codec* codec : kAll) {
    for (const auto& c : cases) {
      auto packed = *CompressAll(*codec, *c.data);
      const size_t before = BodyBudget::process().used();
      {
        auto held = leave_room(c.room);
        auto r = DecompressAll(*codec, packed, 64 * MiB);
        EXPECT_EQ(!r, c.refused) << codec->Name() << " " << c.data->size() << " in " << c.room;
        if (r) {
          EXPECT_TRUE(*r == *c.data) << codec->Name();
        } else {
          EXPECT_TRUE(is(r.error(), ErrBodyBudget)) << codec->Name() << ": " << r.error().message();
        }
      }
      EXPECT_EQ(BodyBudget::process().used(), before) << codec->Name();
    }
  }
}

// A burst of bombs at once, each within its ceiling, together more than the
// budget has room for: some are refused, the budget is never passed, and
// all of it comes back.
TEST(CompressCodecTest, ConcurrentBombsStayWithinTheBodyBudget) {
  const size_t MiB = size_t{1} << 20;
  Limits saved = GetLimits();
  SetLimits({.max_bytes = 64 * MiB, .max_concurrent = 4});
  const std::string zeros(32 * MiB, '\0');
  const std::string bombs[] = {*CompressAll(Gzip(), zeros), *CompressAll(Zstd(), zeros), *CompressAll(XZ(), zeros)};
  const Codec* codecs[] = {&Gzip(), &Zstd(), &XZ()};
  auto& budget = BodyBudget::process();
  const size_t before = budget.used();
  {
    auto held = leave_room(96 * MiB);
    const size_t floor = budget.used();
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
      while (!done) {
        size_t u = budget.used();
        if (u > most) most = u;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::atomic<int> whole{0}, refused{0}, other{0}, ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // All start together, so that they overlap however the machine is loaded.
        ++ready;
        while (ready < 8) std::this_thread::yield();
        auto r = DecompressAll(*codecs[i % 3], bombs[i % 3]);
        if (r && r->size() == zeros.size()) {
          ++whole;
        } else if (!r && is(r.error(), ErrBodyBudget)) {
          ++refused;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : threads) t.join();
    done = true;
    sampler.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(refused.load(), 0);
    // The decompressions were charged, and never past the budget.
    EXPECT_GT(most.load(), floor + 16 * MiB);
    EXPECT_LE(most.load(), budget.limit());
    EXPECT_EQ(budget.used(), floor);
  }
  EXPECT_EQ(budget.used(), before);
  SetLimits(saved);
}

}  // namespace
}  // namespace harbell::sentrel::compresscodec
