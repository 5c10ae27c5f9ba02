// The in-process handler: the protocol-version-0 advertisement and a
// stateless upload-pack exchange answered through libgit2. Negotiation
// follows git's own stateless rules (multi_ack_detailed and multi_ack
// acknowledgements, "ready", the pack only after "done"), and a "deepen"
// request gets its shallow list and a pack cut at that depth, so that
// everything the advertisement offers is really done.
#include <git2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "tarrow/protocol/handler.h"
#include "tarrow/protocol/pktline.h"
#include "tarrow/protocol/stored_pack.h"

namespace harbell::tarrow::protocol {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds on what one request may ask for, so a hostile body cannot make the
// handler walk or allocate without end.
constexpr std::size_t kMaxWants = 100000;
// The counter rises once per have line, so repeated ids count again; the line that brings it to
// 100001 fails the request.
constexpr std::size_t kMaxHaves = 100000;
// Compared with the size of a set, so a repeated shallow id uses up no extra room.
constexpr std::size_t kMaxShallows = 100000;
// The depth git asks for with --unshallow.
constexpr int kInfiniteDepth = 0x7fffffff;

std::string oid_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

// Accepts exactly 40 hexadecimal digits. git_oid_fromstrn would also take a shorter prefix and
// fill the rest with zeros, so the length is tested first. The message quotes at most 64
// characters, which keeps a long line out of the error text.
Result<git_oid> parse_oid(std::string_view hex) {
  git_oid oid;
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, hex.data(), hex.size()) != 0) {
    return fail(errorf("invalid object id {:?}", std::string(hex.substr(0, 64))));
  }
  return oid;
}

Error git_error(std::string_view what, int rc) { return Error(fmt::format("{}: {}", what, mirror::libgit2_error(rc))); }

// Orders ids by their bytes; git_oid has no operator<, which std::set and std::map need.
struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};
using OidSet = std::set<git_oid, OidLess>;

// What decode_request gathers before the haves are read. A depth of 0 means that no deepen line
// came, since the decoder rejects a deepen of 0 or less. wants keeps the client's order and its
// duplicates.
struct UploadRequest {
  std::vector<git_oid> wants;
  std::set<std::string> caps;
  OidSet shallows;
  int depth = 0;
};

// Writes pack bytes to the client, framed on side band 1 when asked.
class PackChannel {
 public:
  // A max_payload of 0 turns framing off. Otherwise it counts pack bytes per packet, without the
  // four length digits and the band byte: 65515 gives a packet of 65520 bytes, 995 one of 1000.
  PackChannel(Writer& out, std::size_t max_payload) : out_(out), max_(max_payload) {}
  Status write(std::string_view data) {
    if (max_ == 0) return out_.write(data);
    // Packets are filled completely whatever the size of the incoming pieces. With max_ 995 and
    // 900 bytes waiting, a piece of 200 gives 95 to complete a packet and leaves 105 in buf_. buf_
    // is shorter than max_ whenever a turn starts, so n is at least 1 and the loop ends.
    while (!data.empty()) {
      std::size_t n = std::min(max_ - buf_.size(), data.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == max_) HB_TRY(emit());
    }
    return ok();
  }
  Status finish() {
    // Has to follow the last write: the bytes still in buf_ go out as a short packet, then the
    // flush that ends the side band stream. Without side band the pack ends by itself and nothing
    // is added.
    if (max_ == 0) return ok();
    if (!buf_.empty()) HB_TRY(emit());
    return out_.write(kFlushPkt);
  }

 private:
  Status emit() {
    // The length counts its own four digits and the band byte: 995 buffered bytes give 1000,
    // written 03e8.
    std::string pkt = fmt::format("{:04x}", buf_.size() + 5);
    pkt.push_back('\1');
    pkt.append(buf_);
    buf_.clear();
    return out_.write(pkt);
  }
  Writer& out_;
  std::size_t max_;
  std::string buf_;
};

// Answers both requests from repo_ within this process. The object database handle and the memory
// of the negotiation are filled in on demand by methods that take no lock, so calls on one handler
// must not overlap.
class NativeHandler : public Handler {
 public:
  NativeHandler(std::shared_ptr<mirror::Repository> repo, std::string repo_path, log::Logger logger)
      : repo_(std::move(repo)), repoPath_(std::move(repo_path)), logger_(std::move(logger)) {}

  Status HandleInfoRefs(std::stop_token stop, Writer& out) override {
    logger_.debug("handling info/refs request in-process");
    // The whole advertisement is built before the first write, so an error while reading
    // references leaves the output untouched.
    auto adv = advertisement();
    if (!adv) return fail(wrap(adv.error(), "AdvertiseReferences failed"));
    std::string body = pkt_line("# service=git-upload-pack\n");
    body.append(kFlushPkt);
    body.append(*adv);
    if (auto st = out.write(body); !st) return fail(wrap(st.error(), "AdvertiseReferences failed"));
    logger_.debug("advertised references in-process", {{"bytes", body.size()}});
    return ok();
  }

  Status HandleUploadPack(std::stop_token stop, std::string_view body, Writer& out) override {
    logger_.debug("handling upload-pack request in-process");
    if (stop.stop_requested()) return fail(Error(kCanceled));
    PktReader reader(body);
    // An empty body asks for nothing and gets a lone flush. Peeking tells it apart from a
    // malformed first packet, which is an error, and leaves the packet in place for
    // decode_request.
    auto first = reader.peek();
    if (!first) return fail(wrap(first.error(), "peeking pkt-line"));
    if (!*first) return out.write(kFlushPkt);

    UploadRequest req;
    bool ended_at_flush = false;
    if (auto st = decode_request(reader, req, ended_at_flush); !st) return fail(wrap(st.error(), "decoding upload request"));
    logger_.debug("parsed upload request", {{"wants", req.wants.size()}});
    if (req.wants.empty()) return out.write(kFlushPkt);
    // Nothing has been written at this point, so an unknown id fails the request before a byte of
    // the answer goes out.
    for (const auto& w : req.wants) {
      if (!git_odb_exists(odb(), &w)) return fail(errorf("decoding upload request: not our ref {}", oid_hex(w)));
    }

    std::string head;  // shallow list and acknowledgements, sent before any pack
    OidSet new_shallows;
    std::vector<git_oid> send_commits;
    // Has to come before the negotiation: the client expects the shallow list and its flush ahead
    // of the acknowledgements, and head is sent in the order in which it is filled.
    if (req.depth > 0) {
      auto st = deepen(req, head, new_shallows, send_commits);
      if (!st) return fail(wrap(st.error(), "computing shallow list"));
    }

    // Negotiation, stateless: this body carries every have the client
    // still counts on, ending in a flush (answer, no pack) or "done".
    bool detailed = req.caps.count("multi_ack_detailed") > 0;
    // multi_ack_detailed is the richer form, so it switches on the multi_ack behaviour as well.
    // detailed then picks the wording and permits a "ready" at the end of a round.
    bool multi_ack = detailed || req.caps.count("multi_ack") > 0;
    OidSet common;
    std::string last_common;
    // got_common and got_other record whether known and unknown ids were named, which decides
    // after the loop whether a "ready" is still owed. saw_end and haves tell apart the ways in
    // which a body can stop without "done".
    bool got_common = false, got_other = false, done = false, saw_end = false;
    std::size_t haves = 0;
    while (true) {
      auto pkt = reader.next();
      if (!pkt) return fail(wrap(pkt.error(), "decoding upload-haves"));
      if (!*pkt) break;  // end of input
      if ((*pkt)->kind == Pkt::kFlush) {
        saw_end = true;
        break;
      }
      std::string_view line = chomp((*pkt)->payload);
      if (line == "done") {
        done = true;
        saw_end = true;
        break;
      }
      if (line.rfind("have ", 0) != 0) return fail(errorf("decoding upload-haves: unexpected line {:?}", std::string(line.substr(0, 80))));
      if (++haves > kMaxHaves) return fail("decoding upload-haves: too many haves");
      auto oid = parse_oid(line.substr(5));
      if (!oid) return fail(wrap(oid.error(), "decoding upload-haves"));
      std::string hex = oid_hex(*oid);
      if (git_odb_exists(odb(), &*oid)) {
        got_common = true;
        last_common = hex;
        common.insert(*oid);
        // With either extension each known have is acknowledged and the client goes on sending.
        // The plain protocol expects a single ACK, so there it is written while common holds one
        // id.
        if (detailed) head += pkt_line("ACK " + hex + " common\n");
        else if (multi_ack) head += pkt_line("ACK " + hex + " continue\n");
        else if (common.size() == 1) head += pkt_line("ACK " + hex + "\n");
      } else {
        // An unknown have is normally passed over in silence. Once the common commits cover the
        // wants it is acknowledged all the same, so that the client stops listing history that
        // this repository lacks.
        got_other = true;
        if (multi_ack && ok_to_give_up(req.wants, common)) {
          head += pkt_line("ACK " + hex + (detailed ? " ready\n" : " continue\n"));
        }
      }
    }
    logger_.debug("parsed upload haves", {{"haves", haves}, {"done", done}});

    // Four cases without "done", tested in this order. Wants that end without a flush are an
    // error; a depth with nothing after the flush gets the shallow list alone; a second flush or
    // some haves make a negotiation round, answered without a pack; wants, one flush and nothing
    // else fall through to the pack.
    if (!done) {
      if (!saw_end && haves == 0 && !ended_at_flush) {
        return fail("decoding upload request: missing flush after wants");
      }
      if (!saw_end && haves == 0 && req.depth > 0) {
        // The first exchange of a shallow fetch asks only for the list.
        return out.write(head);
      }
      if (saw_end || haves > 0) {
        // A round of negotiation: acknowledge and let the client go on.
        if (detailed && got_common && !got_other && ok_to_give_up(req.wants, common)) {
          head += pkt_line("ACK " + last_common + " ready\n");
        }
        // A round ends in NAK, except in the plain protocol once a common commit was found: there
        // the ACK already in head is the answer.
        if (common.empty() || multi_ack) head += pkt_line("NAK\n");
        return out.write(head);
      }
      // Wants and a flush with nothing after them: answer with the pack.
    }
    // The last line before the pack. For a fresh clone, with no haves, it is NAK. With multi_ack
    // the last common id is acknowledged once more in the plain form; without it the ACK written
    // in the loop already stands in head.
    if (!common.empty()) {
      if (multi_ack) head += pkt_line("ACK " + last_common + "\n");
    } else {
      head += pkt_line("NAK\n");
    }
    if (stop.stop_requested()) return fail(Error(kCanceled));
    if (auto st = out.write(head); !st) return fail(wrap(st.error(), "sending NAK response"));

    std::size_t max_payload = 0;
    if (req.caps.count("side-band-64k")) {
      max_payload = 65515;
      logger_.debug("using sideband64k for packfile transfer");
    } else if (req.caps.count("side-band")) {
      max_payload = 995;
      logger_.debug("using sideband for packfile transfer");
    } else {
      logger_.debug("sending packfile without sideband");
    }
    // Copying stored entries is tried first. If the packs cannot be opened, for instance because
    // an index has another version, the libgit2 builder below takes over. Once Open has succeeded
    // an error is returned as it is, because part of the pack may already be with the client.
    if (auto stored = StoredPackWriter::Open(repo_->get(), repoPath_)) {
      return send_stored_pack(stop, **stored, req, common, send_commits, out, max_payload);
    } else {
      logger_.debug("building the pack object by object", {{"reason", stored.error().message()}});
    }

    auto start = Clock::now();
    git_packbuilder* pb = nullptr;
    if (int rc = git_packbuilder_new(&pb, repo_->get()); rc != 0) return fail(git_error("calculating objects to upload", rc));
    std::unique_ptr<git_packbuilder, void (*)(git_packbuilder*)> pb_guard(pb, git_packbuilder_free);
    // Delta search is the costly part; let it use every core.
    git_packbuilder_set_threads(pb, 0);
    // A shallow fetch packs the list that deepen made; a full one walks from the wants and stops
    // at the common commits.
    auto st = req.depth > 0 ? add_commits(pb, send_commits, req.wants) : add_reachable(pb, req.wants, common);
    if (!st) return fail(wrap(st.error(), "calculating objects to upload"));
    std::size_t count = git_packbuilder_object_count(pb);
    logger_.debug("object calculation completed", {{"duration", Clock::now() - start}, {"count", count}});
    if (stop.stop_requested()) return fail(Error(kCanceled));

    PackChannel channel(out, max_payload);
    // git_packbuilder_foreach takes a plain function and one pointer, so the channel and the stop
    // token travel in this struct. The error comes back in it too, since the callback can return
    // no more than an integer.
    struct Sink {
      PackChannel* ch;
      std::stop_token stop;
      std::optional<Error> err;
    } sink{&channel, stop, std::nullopt};
    auto enc_start = Clock::now();
    int rc = git_packbuilder_foreach(
        pb,
        [](void* buf, size_t size, void* payload) -> int {
          auto* s = static_cast<Sink*>(payload);
          if (s->stop.stop_requested()) {
            s->err = Error(kCanceled);
            return -1;
          }
          auto st = s->ch->write(std::string_view(static_cast<const char*>(buf), size));
          if (!st) {
            s->err = st.error();
            return -1;
          }
          return 0;
        },
        &sink);
    // The error kept in the sink is preferred to libgit2's code, since it says whether a
    // cancellation or a failed write ended the loop. A failure returns before finish, so no
    // closing flush follows a pack that was cut.
    if (rc != 0) return fail(wrap(sink.err ? *sink.err : git_error("pack", rc), "encoding packfile"));
    logger_.info("packfile encoding completed", {{"duration", Clock::now() - enc_start}, {"objects", count}});
    if (auto f = channel.finish(); !f) return fail(wrap(f.error(), "flushing sideband"));
    return ok();
  }

 private:
  // Opened on first use and kept for the life of the handler. git_repository_odb hands out a
  // reference of its own, which the destructor gives back.
  git_odb* odb() {
    if (!odb_) git_repository_odb(&odb_, repo_->get());
    return odb_;
  }

 public:
  ~NativeHandler() override {
    if (odb_) git_odb_free(odb_);
  }

 private:
  Result<std::string> advertisement() {
    git_repository* repo = repo_->get();
    std::vector<std::pair<std::string, git_oid>> refs;
    std::vector<std::pair<std::string, git_oid>> peeled;
    git_reference_iterator* it = nullptr;
    // The iterator covers the names under refs/, so HEAD is added separately below.
    if (int rc = git_reference_iterator_new(&it, repo); rc != 0) return fail(git_error("list references", rc));
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, it) == 0) {
      git_reference* resolved = nullptr;
      // A symbolic reference is listed with the id it finally leads to; one that leads nowhere is
      // left out.
      if (git_reference_resolve(&resolved, ref) == 0) {
        const git_oid* target = git_reference_target(resolved);
        if (target) {
          refs.emplace_back(git_reference_name(ref), *target);
          git_object* obj = nullptr;
          if (git_object_lookup(&obj, repo, target, GIT_OBJECT_ANY) == 0) {
            // For an annotated tag the id of what it points at is kept as well. It becomes the
            // name^{} line, by which a client can match the tag to its commit before fetching the
            // tag object.
            if (git_object_type(obj) == GIT_OBJECT_TAG) {
              git_object* p = nullptr;
              if (git_object_peel(&p, obj, GIT_OBJECT_ANY) == 0) {
                // Peel through nested tags to the first non-tag.
                while (git_object_type(p) == GIT_OBJECT_TAG) {
                  git_object* q = nullptr;
                  if (git_object_peel(&q, p, GIT_OBJECT_ANY) != 0) break;
                  git_object_free(p);
                  p = q;
                }
                peeled.emplace_back(git_reference_name(ref), *git_object_id(p));
                git_object_free(p);
              }
            }
            git_object_free(obj);
          }
        }
        git_reference_free(resolved);
      }
      git_reference_free(ref);
    }
    git_reference_iterator_free(it);
    std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::map<std::string, git_oid> peeled_by_name(peeled.begin(), peeled.end());

    const char* agent = nullptr;
    // A client acts on what is named here, so a word may be added once the upload-pack side
    // honours it and not before.
    std::string caps = "multi_ack multi_ack_detailed side-band side-band-64k ofs-delta shallow no-progress";
    {
      // Without it a client guesses the default branch from the first
      // reference at HEAD's commit, which may be another branch.
      git_reference* head_ref = nullptr;
      // Looked up without resolving, because the name of the branch is wanted. A HEAD on an unborn
      // branch still announces its symref, although the HEAD line below is then left out; a
      // detached HEAD announces none.
      if (git_reference_lookup(&head_ref, repo, "HEAD") == 0) {
        if (git_reference_type(head_ref) == GIT_REFERENCE_SYMBOLIC) {
          if (const char* target = git_reference_symbolic_target(head_ref)) caps += fmt::format(" symref=HEAD:{}", target);
        }
        git_reference_free(head_ref);
      }
    }
    {
      int major = 0, minor = 0, rev = 0;
      git_libgit2_version(&major, &minor, &rev);
      caps += fmt::format(" agent=libgit2/{}.{}.{}", major, minor, rev);
    }
    (void)agent;
    caps += " object-format=sha1";

    std::string out;
    bool first = true;
    auto line = [&](const git_oid& oid, const std::string& name) {
      std::string l = oid_hex(oid) + " " + name;
      // The capabilities follow a NUL on the first line, whichever reference that is; later lines
      // carry just the id and the name.
      if (first) {
        l.push_back('\0');
        l += caps;
        first = false;
      }
      l.push_back('\n');
      out += pkt_line(l);
    };
    git_oid head;
    if (git_reference_name_to_id(&head, repo, "HEAD") == 0) line(head, "HEAD");
    for (const auto& [name, oid] : refs) {
      line(oid, name);
      if (auto p = peeled_by_name.find(name); p != peeled_by_name.end()) line(p->second, name + "^{}");
    }
    // With no line written there is nothing to carry the capabilities, so a placeholder name with
    // a zero id does it.
    if (first) {
      git_oid zero;
      std::memset(&zero, 0, sizeof zero);
      line(zero, "capabilities^{}");
    }
    out.append(kFlushPkt);
    return out;
  }

  Status decode_request(PktReader& reader, UploadRequest& req, bool& ended_at_flush) {
    // Capabilities are taken from the first want line alone, where the protocol puts them.
    // Otherwise want, shallow and deepen lines may come in any order, and a later deepen replaces
    // an earlier one.
    bool first = true;
    while (true) {
      HB_ASSIGN_OR_RETURN(auto pkt, reader.next());
      if (!pkt) return ok();  // the end without a flush; the caller decides
      if (pkt->kind == Pkt::kFlush) {
        ended_at_flush = true;
        return ok();
      }
      if (pkt->kind != Pkt::kData) return fail("unexpected special packet");
      std::string_view line = chomp(pkt->payload);
      if (line.rfind("want ", 0) == 0) {
        std::string_view rest = line.substr(5);
        // find gives npos when no capabilities follow, and substr then takes the whole rest as the
        // id.
        std::string_view hex = rest.substr(0, rest.find(' '));
        HB_ASSIGN_OR_RETURN(git_oid oid, parse_oid(hex));
        if (req.wants.size() >= kMaxWants) return fail("too many wants");
        req.wants.push_back(oid);
        if (first && hex.size() < rest.size()) {
          std::string_view caps = rest.substr(hex.size() + 1);
          // Splits at single spaces and drops the empty piece that a doubled space leaves. For
          // "side-band-64k ofs-delta" the first turn takes 13 characters; the second finds no
          // space, takes the rest and ends the loop.
          while (!caps.empty()) {
            auto sp = caps.find(' ');
            std::string_view c = caps.substr(0, sp);
            if (!c.empty()) req.caps.emplace(c);
            if (sp == std::string_view::npos) break;
            caps.remove_prefix(sp + 1);
          }
        }
        first = false;
      } else if (line.rfind("shallow ", 0) == 0) {
        HB_ASSIGN_OR_RETURN(git_oid oid, parse_oid(line.substr(8)));
        if (req.shallows.size() >= kMaxShallows) return fail("too many shallow lines");
        req.shallows.insert(oid);
      } else if (line.rfind("deepen ", 0) == 0) {
        std::string n(line.substr(7));
        char* end = nullptr;
        long v = std::strtol(n.c_str(), &end, 10);
        // The end pointer rejects trailing text, as in "3x". An empty number is refused by itself,
        // because strtol leaves the end at the terminator there. Larger values are clamped to
        // 0x7fffffff, which makes them kInfiniteDepth.
        if (n.empty() || *end != '\0' || v <= 0) return fail(errorf("invalid deepen {:?}", n));
        req.depth = static_cast<int>(std::min<long>(v, 0x7fffffff));
      } else if (line.rfind("filter ", 0) == 0) {
        // Not advertised; read and ignored.
      } else {
        return fail(errorf("unexpected line {:?}", std::string(line.substr(0, 80))));
      }
    }
  }

  // The commit an object peels to, or nullopt (trees, blobs).
  std::optional<git_oid> peel_commit(const git_oid& oid) {
    // A commit peels to itself and a tag is followed to its target. A missing object gives nullopt
    // just as a tree does, which is why add_reachable looks the object up itself before it calls
    // this.
    git_object* obj = nullptr;
    if (git_object_lookup(&obj, repo_->get(), &oid, GIT_OBJECT_ANY) != 0) return std::nullopt;
    git_object* c = nullptr;
    std::optional<git_oid> out;
    if (git_object_peel(&c, obj, GIT_OBJECT_COMMIT) == 0) {
      out = *git_object_id(c);
      git_object_free(c);
    }
    git_object_free(obj);
    return out;
  }

  // True when every wanted commit descends from a common commit: the
  // client then has enough for a pack, and may stop sending haves.
  bool ok_to_give_up(const std::vector<git_oid>& wants, const OidSet& common) {
    if (common.empty()) return false;
    // Only a new common commit can change the answer.
    if (common.size() == give_up_checked_) return give_up_;
    give_up_checked_ = common.size();
    give_up_ = all_wants_reached(wants, common);
    return give_up_;
  }

  bool all_wants_reached(const std::vector<git_oid>& wants, const OidSet& common) {
    for (const auto& w : wants) {
      auto wc = peel_commit(w);
      // A wanted tree or blob has no history that could meet the client's, so it does not hold the
      // answer back.
      if (!wc) continue;
      if (ready_.count(*wc)) continue;
      bool reached = false;
      for (const auto& h : common) {
        // libgit2 does not count a commit as its own descendant, so equality is tested apart. An
        // error from the graph walk is not 1 and counts as not reached, which merely keeps the
        // client sending haves.
        if (git_oid_equal(&h, &*wc) || git_graph_descendant_of(repo_->get(), &*wc, &h) == 1) {
          reached = true;
          break;
        }
      }
      if (!reached) return false;
      // This stays true while common grows, so a later call can skip the walk for this want.
      ready_.insert(*wc);
    }
    return true;
  }

  // The pack of everything reachable from the wants and not from the
  // common commits (or, for a shallow fetch, of the commits within the
  // depth), sent from the entries the repository stores.
  Status send_stored_pack(std::stop_token stop, StoredPackWriter& writer, const UploadRequest& req, const OidSet& common,
                          const std::vector<git_oid>& send_commits, Writer& out, std::size_t max_payload) {
    auto start = Clock::now();
    std::vector<git_oid> haves(common.begin(), common.end());
    auto st = req.depth > 0 ? writer.add_commits(send_commits, req.wants, stop) : writer.add_reachable(req.wants, haves, stop);
    if (!st) return fail(wrap(st.error(), "calculating objects to upload"));
    std::size_t count = writer.object_count();
    logger_.debug("object calculation completed",
                  {{"duration", Clock::now() - start}, {"count", count}, {"bitmap", writer.stats().bitmap}});
    if (stop.stop_requested()) return fail(Error(kCanceled));
    auto enc_start = Clock::now();
    PackChannel channel(out, max_payload);
    // Offset deltas are used when the client named ofs-delta; otherwise delta bases are given by
    // id.
    st = writer.write(req.caps.count("ofs-delta") > 0, stop, [&](std::string_view d) { return channel.write(d); });
    if (!st) return fail(wrap(st.error(), "encoding packfile"));
    const auto& stats = writer.stats();
    logger_.info("packfile encoding completed", {{"duration", Clock::now() - enc_start},
                                                 {"objects", count},
                                                 {"stored", stats.stored},
                                                 {"deltas", stats.deltas},
                                                 {"whole", stats.whole}});
    if (auto f = channel.finish(); !f) return fail(wrap(f.error(), "flushing sideband"));
    return ok();
  }

  Status add_reachable(git_packbuilder* pb, const std::vector<git_oid>& wants, const OidSet& common) {
    git_revwalk* walk = nullptr;
    // Wanted commits are gathered in the walk and become objects through insert_walk at the end,
    // after the common commits are hidden. Wanted trees and blobs go into the builder directly.
    if (int rc = git_revwalk_new(&walk, repo_->get()); rc != 0) return fail(git_error("revwalk", rc));
    std::unique_ptr<git_revwalk, void (*)(git_revwalk*)> guard(walk, git_revwalk_free);
    bool any = false;
    for (const auto& w : wants) {
      git_object* obj = nullptr;
      if (int rc = git_object_lookup(&obj, repo_->get(), &w, GIT_OBJECT_ANY); rc != 0) return fail(git_error("look up want", rc));
      git_object_t type = git_object_type(obj);
      git_object_free(obj);
      // The walk yields commits, so the tag object itself has to be inserted by hand.
      if (type == GIT_OBJECT_TAG) {
        if (int rc = git_packbuilder_insert(pb, &w, nullptr); rc != 0) return fail(git_error("add tag", rc));
      }
      auto c = peel_commit(w);
      if (c) {
        if (int rc = git_revwalk_push(walk, &*c); rc != 0) return fail(git_error("walk want", rc));
        any = true;
      } else if (type != GIT_OBJECT_TAG) {
        if (int rc = git_packbuilder_insert_recur(pb, &w, nullptr); rc != 0) return fail(git_error("add object", rc));
      }
    }
    if (!any) return ok();
    for (const auto& h : common) {
      if (auto c = peel_commit(h)) {
        if (int rc = git_revwalk_hide(walk, &*c); rc != 0) return fail(git_error("walk have", rc));
      }
    }
    if (int rc = git_packbuilder_insert_walk(pb, walk); rc != 0) return fail(git_error("add walk", rc));
    return ok();
  }

  // A shallow fetch: the commits within depth of the wants, cut the way
  // git cuts them (a want is at depth 1; a commit at the depth is a
  // boundary), minus what the client already has.
  Status deepen(const UploadRequest& req, std::string& head, OidSet& boundaries, std::vector<git_oid>& send) {
    // Goes breadth first from the wants. In a history of C, its parent B and B's parent A, with C
    // wanted and deepen 2, C gets depth 1 and B depth 2; B is a boundary and A is not visited. If
    // the client is shallow at B and asks for 3, A is the boundary, and the list reads "shallow
    // A", "unshallow B".
    std::map<git_oid, int, OidLess> depth_of;
    std::deque<git_oid> queue;
    for (const auto& w : req.wants) {
      auto c = peel_commit(w);
      if (!c) continue;
      // emplace fails for a commit that is already queued, so a branch and a tag on one commit
      // start it once.
      if (depth_of.emplace(*c, 1).second) queue.push_back(*c);
    }
    if (req.depth == kInfiniteDepth) {
      // --unshallow: every shallow commit of the client gets its history,
      // whether or not the wants lead to it.
      for (const auto& sh : req.shallows) {
        // A shallow id that this repository lacks is passed over; queued, it would fail the commit
        // lookup below and with it the request.
        if (git_odb_exists(odb(), &sh) && depth_of.emplace(sh, 1).second) queue.push_back(sh);
      }
    }
    std::vector<git_oid> within;
    while (!queue.empty()) {
      git_oid id = queue.front();
      queue.pop_front();
      int d = depth_of[id];
      git_commit* commit = nullptr;
      if (int rc = git_commit_lookup(&commit, repo_->get(), &id); rc != 0) return fail(git_error("look up commit", rc));
      within.push_back(id);
      // The commit is sent but its parents are not looked at. This holds for a commit without
      // parents too, which is then listed as shallow.
      if (d >= req.depth) {
        boundaries.insert(id);
        git_commit_free(commit);
        continue;
      }
      unsigned n = git_commit_parentcount(commit);
      for (unsigned i = 0; i < n; ++i) {
        const git_oid* p = git_commit_parent_id(commit, i);
        auto [pos, inserted] = depth_of.emplace(*p, d + 1);
        if (inserted) {
          queue.push_back(*p);
        } else if (pos->second > d + 1) {
          pos->second = d + 1;
          queue.push_back(*p);
        }
      }
      git_commit_free(commit);
    }
    // A commit reached again at a smaller depth is no boundary after all.
    for (auto it = boundaries.begin(); it != boundaries.end();) {
      if (depth_of[*it] < req.depth) it = boundaries.erase(it);
      else ++it;
    }
    std::sort(within.begin(), within.end(), OidLess());
    within.erase(std::unique(within.begin(), within.end(), [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
                 within.end());
    for (const auto& b : boundaries) {
      // The client hears of changes alone: a boundary that it already listed as shallow needs no
      // line.
      if (!req.shallows.count(b)) head += pkt_line("shallow " + oid_hex(b) + "\n");
    }
    for (const auto& s : req.shallows) {
      auto d = depth_of.find(s);
      // A shallow commit of the client that the walk did not reach keeps its state and gets no
      // line.
      if (d != depth_of.end() && !boundaries.count(s)) head += pkt_line("unshallow " + oid_hex(s) + "\n");
    }
    // The flush closes the list and is sent even when the list is empty.
    head += std::string(kFlushPkt);
    send = std::move(within);
    return ok();
  }

  // The commits of a shallow fetch, each with its whole tree, minus the
  // ones the client already holds with their history.
  Status add_commits(git_packbuilder* pb, const std::vector<git_oid>& commits, const std::vector<git_oid>& wants) {
    // Wanted tags travel themselves; the commits they point at are below.
    for (const auto& w : wants) {
      git_object* obj = nullptr;
      if (int rc = git_object_lookup(&obj, repo_->get(), &w, GIT_OBJECT_ANY); rc != 0) return fail(git_error("look up want", rc));
      git_object_t type = git_object_type(obj);
      git_object_free(obj);
      if (type == GIT_OBJECT_TAG) {
        if (int rc = git_packbuilder_insert(pb, &w, nullptr); rc != 0) return fail(git_error("add tag", rc));
      } else if (type != GIT_OBJECT_COMMIT && !peel_commit(w)) {
        if (int rc = git_packbuilder_insert_recur(pb, &w, nullptr); rc != 0) return fail(git_error("add object", rc));
      }
    }
    for (const auto& c : commits) {
      // Adds the commit and its tree but not its parents, which is what cuts the pack at the
      // depth.
      if (int rc = git_packbuilder_insert_commit(pb, &c); rc != 0) return fail(git_error("add commit", rc));
    }
    return ok();
  }

  std::shared_ptr<mirror::Repository> repo_;
  std::string repoPath_;
  log::Logger logger_;
  git_odb* odb_ = nullptr;
  // Wanted commits already found to descend from a common one. Nothing resets this set or the two
  // fields below, so they describe a single upload-pack exchange.
  OidSet ready_;
  std::size_t give_up_checked_ = 0;
  bool give_up_ = false;
};

}  // namespace

// Takes a share in the repository, which keeps it open as long as the handler lives. A null one is
// refused here because the methods use it unchecked.
Result<std::unique_ptr<Handler>> NewNativeHandler(std::shared_ptr<mirror::Repository> repo, std::string repo_path,
                                                  log::Logger logger) {
  if (!repo) return fail("repository cannot be nil for native handler");
  return std::unique_ptr<Handler>(std::make_unique<NativeHandler>(std::move(repo), std::move(repo_path), std::move(logger)));
}

}  // namespace harbell::tarrow::protocol
