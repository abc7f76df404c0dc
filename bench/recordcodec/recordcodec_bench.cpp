// The record codec against the reference implementation of the encoding, over the same 1,000
// distinct change records (a few kilobytes of content each, a dozen map entries), in two forms:
//   - per message: a new encoder and a new decoder for every record, as each message of the
//     link is written and read;
//   - one long stream: one encoder and one decoder for all of them (the types described once),
//     the codec's own speed. The stream is written into the buffer of the round before, handed
//     back to the encoder (as the reference writes into its garbage-collected heap, warm after
//     the first round); the line "new buffer" is the same stream written into a new buffer, whose
//     megabytes the process gets from the system afresh each round (their first touches, not
//     the codec, are then most of its time). The stream is read into one record, renewed for
//     each value (Decoder::DecodeAsNew: each value arrives as into a new record, while the
//     record's texts and lists keep their buffers), as a receive loop that is done with each
//     record before the next one can read it; the line "new record" reads each value into a
//     new record instead, every text and map entry allocated and freed again, as the reference
//     decodes each into a new value of its own.
// The reference runs as a process of its own that times one round per line it is sent; the
// C++ rounds and its rounds are interleaved (alternating which goes first) and repeated, and
// each figure is printed as the median with the range of the rounds. Both sides' encoded sizes
// are compared, so that both encode the same records to the same values.
//
//   bench_recordcodec [rounds]
//
// Goal: the stream form at least 5 times the reference's speed, encoding and decoding.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "internal/messagetypes/messagetypes.h"
#include "tools/recordref/shapes.h"

namespace {

namespace mt = internal::messagetypes;
namespace rr = tools::recordref;

constexpr int kRecords = 1000;

// Nanoseconds per record of each form in one round, and the encoded sizes.
struct Round {
  double per_enc = 0, per_dec = 0, str_enc = 0, str_dec = 0, str_enc_new = 0, str_dec_new = 0;
  long per_bytes = 0, str_bytes = 0;
};

double NsPerRecord(bench::Clock::time_point t0) { return bench::Seconds(t0) * 1e9 / kRecords; }

// spare: the stream buffer of the round before, written again (see the top).
Round CppRound(const std::vector<std::shared_ptr<rr::ChangeData>>& recs, std::string& spare) {
  Round r;
  std::vector<std::string> msgs(recs.size());
  auto t0 = bench::Clock::now();
  for (size_t i = 0; i < recs.size(); ++i) msgs[i] = mt::Encode(*recs[i]);
  r.per_enc = NsPerRecord(t0);
  t0 = bench::Clock::now();
  for (const auto& m : msgs) {
    rr::ChangeData out;
    if (mt::DecodeByte(m, out)) {
      std::fprintf(stderr, "decode failed\n");
      std::exit(1);
    }
  }
  r.per_dec = NsPerRecord(t0);
  t0 = bench::Clock::now();
  mt::Encoder enc(std::move(spare));
  for (const auto& rec : recs) {
    if (enc.Encode(*rec)) {
      std::fprintf(stderr, "encode failed\n");
      std::exit(1);
    }
  }
  std::string stream = enc.Take();
  r.str_enc = NsPerRecord(t0);
  t0 = bench::Clock::now();
  {
    mt::Decoder dec(stream);
    rr::ChangeData out;
    for (size_t i = 0; i < recs.size(); ++i) {
      if (dec.DecodeAsNew(out)) {
        std::fprintf(stderr, "stream decode failed\n");
        std::exit(1);
      }
    }
  }
  r.str_dec = NsPerRecord(t0);
  t0 = bench::Clock::now();
  {
    mt::Decoder dec(stream);
    for (size_t i = 0; i < recs.size(); ++i) {
      rr::ChangeData out;
      if (dec.Decode(out)) {
        std::fprintf(stderr, "stream decode failed\n");
        std::exit(1);
      }
    }
  }
  r.str_dec_new = NsPerRecord(t0);
  std::string fresh_stream;
  t0 = bench::Clock::now();
  {
    mt::Encoder fresh;
    for (const auto& rec : recs) {
      if (fresh.Encode(*rec)) std::exit(1);
    }
    fresh_stream = fresh.Take();
  }
  r.str_enc_new = NsPerRecord(t0);
  if (fresh_stream != stream) {
    std::fprintf(stderr, "the streams differ\n");
    std::exit(1);
  }
  for (const auto& m : msgs) r.per_bytes += static_cast<long>(m.size());
  r.str_bytes = static_cast<long>(stream.size());
  spare = std::move(stream);
  return r;
}

// The reference program serving rounds over a pipe.
class Reference {
 public:
  bool Start() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      for (int fd : {to[0], to[1], from[0], from[1]}) ::close(fd);
      const std::string n = std::to_string(kRecords);
      ::execl(RECORDREF_BIN, RECORDREF_BIN, "benchserve", n.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
    return pid_ > 0 && in_ && out_;
  }
  bool RunRound(Round& r) {
    std::fputs("round\n", in_);
    std::fflush(in_);
    return std::fscanf(out_, "%lf %lf %lf %lf %ld %ld", &r.per_enc, &r.per_dec, &r.str_enc,
                       &r.str_dec, &r.per_bytes, &r.str_bytes) == 6;
  }
  ~Reference() {
    if (in_) std::fclose(in_);  // the reference ends at the end of its input
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<std::shared_ptr<rr::ChangeData>> recs;
  for (int i = 0; i < kRecords; ++i) recs.push_back(rr::DistinctChangeData(i));
  std::string spare;
  Reference ref;
  if (!ref.Start()) {
    std::fprintf(stderr, "the reference program did not start\n");
    return 1;
  }
  // One round of each side first, not counted: both warm.
  Round warm_ref, warm_cpp = CppRound(recs, spare);
  if (!ref.RunRound(warm_ref)) {
    std::fprintf(stderr, "the reference program gave no figures\n");
    return 1;
  }
  // The values must encode to the same sizes on both sides; the type descriptions may differ by
  // a few bytes (their ids are numbered in another order), once per stream.
  const long types_diff = warm_cpp.str_bytes - warm_ref.str_bytes;
  if (warm_cpp.per_bytes - warm_ref.per_bytes != kRecords * types_diff || types_diff > 16 ||
      types_diff < -16) {
    std::fprintf(stderr, "encoded sizes differ: per message %ld / %ld, stream %ld / %ld\n",
                 warm_cpp.per_bytes, warm_ref.per_bytes, warm_cpp.str_bytes, warm_ref.str_bytes);
    return 1;
  }
  constexpr int kLines = 6;
  bench::Samples cpp[kLines], go[kLines];
  for (int r = 0; r < rounds; ++r) {
    Round c, g;
    if (r % 2 == 0) c = CppRound(recs, spare);
    if (!ref.RunRound(g)) return 1;
    if (r % 2 == 1) c = CppRound(recs, spare);
    // The reference has one stream encoding (into a new buffer, in its warm heap) and one
    // stream decoding (into new values): each stands beside both C++ forms.
    const double cv[] = {c.per_enc, c.per_dec, c.str_enc, c.str_enc_new, c.str_dec, c.str_dec_new};
    const double gv[] = {g.per_enc, g.per_dec, g.str_enc, g.str_enc, g.str_dec, g.str_dec};
    for (int k = 0; k < kLines; ++k) {
      cpp[k].Add(cv[k]);
      go[k].Add(gv[k]);
    }
  }
  std::printf(
      "record codec over %d distinct change records (%ld bytes as messages, %ld as one "
      "stream), %d interleaved rounds\n",
      kRecords, warm_cpp.per_bytes, warm_cpp.str_bytes, rounds);
  std::printf("ns per record, median [range]; speed-up = reference time / C++ time per round\n");
  std::printf("%-22s %-26s %-26s %s\n", "", "C++", "reference", "speed-up");
  const char* names[] = {"per message, encode",  "per message, decode", "one stream, encode",
                         "  new buffer, encode", "one stream, decode",  "  new record, decode"};
  for (int k = 0; k < kLines; ++k) {
    std::printf("%-22s %-26s %-26s %sx\n", names[k], cpp[k].Text(1, "%.0f").c_str(),
                go[k].Text(1, "%.0f").c_str(),
                bench::Ratios(go[k], cpp[k]).Text(1, "%.1f").c_str());
  }
  std::printf("goal: the stream form at least 5x, encoding and decoding\n");
  return 0;
}
