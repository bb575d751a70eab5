// SPDX-License-Identifier: MIT
// Identification quality on real music: a library of tracks, seeded
// excerpts of them under many conditions, and queries from outside the
// library. Every query is matched in process against one index and judged by
// the tool's decision; one line per query goes to the results file, which
// report.py turns into the table and the threshold curve.
//
//   quality_bench --refs LIST --heldout LIST --speech LIST --seed N
//                 --excerpts N --outside N --work DIR --out FILE
//
// LIST files name one audio file per line. External conditions (codecs,
// telephone band, reverb, tempo, speed, pitch) run sox or ffmpeg on a WAV
// file in DIR.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_file.hpp"
#include "confidence.hpp"
#include "factor_search.hpp"
#include "identify_query.hpp"
#include "peaks/peaks.hpp"
#include "sharded_index.hpp"

namespace {

namespace peaks = vesk::peaks;
using Clip = std::vector<float>;  // mono, 44100 Hz, full scale 1.0
// The rate of each Clip; main turns seconds into sample counts with it, so a clip at another rate
// would be cut in the wrong place.
constexpr double kRate = 44100.0;
// Query lengths in seconds, in ascending order: main takes the last one as the longest when it
// sizes the excerpts.
constexpr std::array<int, 3> kLengths{3, 5, 10};

// One library entry. Its position in the vector serves as its reference number in the index, so
// the two must be filled in the same order. An empty path after loading marks a file that could
// not be read.
struct Track {
  std::string path, name;
  double seconds = 0.0;
  peaks::Signature signature;
};

// Every query is answered as `vesk identify` answers it (the plain match,
// the decision, the tempo, speed and pitch search), through the tool's own
// entry point; `search` off matches the query only as it is.
struct Identifier {
  // Neither pointer is owned. The index and the tracks must outlive this object and stay unchanged
  // while the worker threads call identify.
  const vesk::tool::ShardedIndex* index;
  const std::vector<Track>* tracks;
  vesk::tool::LibraryStats lib;
  bool search = true;

  // What one results line needs. The top fields come from the first row of the ranking, the ref
  // fields from the decision, and the two can differ. If nothing matched, the defaults stand and
  // any stays false.
  struct Answer {
    bool any = false;
    std::uint64_t top = 0;  // the library's best row
    std::int64_t top_offset = 0;
    std::uint64_t ref = 0;  // the decision's answer
    std::int64_t offset = 0;
    double confidence = 0.0;
    std::uint32_t score = 0;  // the answer's
    double mean = 0.0, variance = 0.0;
    std::size_t alignments = 0;
    std::string factor = "none";  // kind and value of an accepted factor
  };

  // Wires the library into identify_query through callbacks and flattens its result. The mono
  // samples are passed as a callable, so the conversion to double is done only if it is called.
  // Being const, with all its working state local, it can be shared by the query threads.
  Answer identify(const peaks::Signature& q, const std::vector<std::int32_t>& pcm) const {
    Answer a;
    vesk::tool::QueryReferences refs;
    refs.match = [this](const peaks::Signature& s) { return index->match(s); };
    refs.count = [this] { return index->size(); };
    // The explicit reference return type matters: without it the lambda would return a copy of the
    // whole signature on each call.
    refs.signature_of = [&](std::uint64_t r) -> const peaks::Signature& { return (*tracks)[r].signature; };
    refs.whole = lib;
    vesk::tool::QueryOptions options;
    options.search = search;
    const auto answer = vesk::tool::identify_query(
        q, [&]() -> vesk::Result<std::vector<double>> { return vesk::tool::mono_of(pcm, 1); }, refs, options);
    if (answer.rows.empty()) return a;
    const auto& d = answer.decision;
    // Rows can exist while the decision ranks none of them. The top fields are filled then too,
    // but any stays false and main prints "-" for both names.
    a.any = !d.ranked.empty();
    a.top = answer.rows[0].ref;
    a.top_offset = answer.rows[0].offset;
    if (a.any) {
      a.ref = d.ranked.front().row.ref;
      a.offset = d.offset;
      a.confidence = d.confidence;
      a.score = d.ranked.front().row.score;
      a.mean = d.ranked.front().background.mean;
      a.variance = d.ranked.front().background.variance;
      a.alignments = d.alignments.size();
    }
    // Gives text such as "tempo:1.050"; an answer found without a factor keeps "none".
    if (answer.kind != vesk::tool::FactorKind::None) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s:%.3f", vesk::tool::kind_name(answer.kind), answer.factor);
      a.factor = buf;
    }
    return a;
  }
};

// Blank lines are skipped. A path that cannot be opened, such as the empty default of an option
// not given, yields an empty list, which is why the held-out and speech lists may be left out.
std::vector<std::string> read_list(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Averages the interleaved channels of each frame. The sum is held in double, so full-scale
// channels cannot overflow, and dividing by 2^31 maps the 32-bit range to -1.0 up to 1.0.
Clip mono(const vesk::tool::Audio& a) {
  const std::size_t ch = a.info.channels;
  Clip out(a.samples.size() / ch);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double s = 0;
    for (std::size_t c = 0; c < ch; ++c) s += a.samples[i * ch + c];
    out[i] = static_cast<float>(s / static_cast<double>(ch) / 2147483648.0);
  }
  return out;
}

// Back to 32-bit samples. Added noise can push a clip past full scale, so values are clamped
// first. The upper limit sits just below 1.0: 0.9999999 * 2147483647 rounds to 2147483432, which
// still fits.
std::vector<std::int32_t> pcm_of(const Clip& c) {
  std::vector<std::int32_t> pcm(c.size());
  for (std::size_t i = 0; i < c.size(); ++i)
    pcm[i] =
        static_cast<std::int32_t>(std::lround(std::clamp(static_cast<double>(c[i]), -1.0, 0.9999999) * 2147483647.0));
  return pcm;
}

// A failed computation becomes an empty signature, so the query still runs and still gets its line
// in the results.
peaks::Signature fingerprint(const std::vector<std::int32_t>& pcm) {
  auto s = peaks::signature(pcm, 1);
  return s ? std::move(s.value()) : peaks::Signature{};
}

double rms(const Clip& c) {
  double s = 0;
  for (const float v : c) s += static_cast<double>(v) * v;
  return c.empty() ? 0.0 : std::sqrt(s / static_cast<double>(c.size()));
}

// A silent or empty clip has no level to scale and is left as it is, which avoids a division by
// zero.
void scale_to(Clip& c, double target_rms) {
  const double r = rms(c);
  if (r <= 0) return;
  for (auto& v : c) v = static_cast<float>(v * target_rms / r);
}

// Noise of three colours: white, pink (Kellet's filter), brown (leaky
// integral), each scaled to unit RMS.
Clip noise(std::mt19937_64& rng, std::size_t n, const std::string& colour) {
  std::normal_distribution<double> g(0.0, 1.0);
  Clip out(n);
  // The filters start from zero state. A colour other than pink or brown leaves v equal to w,
  // which is white noise.
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, br = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = g(rng);
    double v = w;
    if (colour == "pink") {
      b0 = 0.99886 * b0 + w * 0.0555179;
      b1 = 0.99332 * b1 + w * 0.0750759;
      b2 = 0.96900 * b2 + w * 0.1538520;
      b3 = 0.86650 * b3 + w * 0.3104856;
      b4 = 0.55000 * b4 + w * 0.5329522;
      b5 = -0.7616 * b5 - w * 0.0168980;
      // The sum uses b6 from the previous sample, so b6 must be updated after this line and not
      // before it.
      v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
      b6 = w * 0.115926;
    } else if (colour == "brown") {
      // The factor 0.998 gives the sum a memory of about 500 samples, or 11 ms, so it cannot
      // wander off as a pure running sum would.
      br = 0.998 * br + w;
      v = br;
    }
    out[i] = static_cast<float>(v);
  }
  scale_to(out, 1.0);
  return out;
}

// Several voices talking at once, from the speech clips, unit RMS.
Clip babble(std::mt19937_64& rng, std::size_t n, const std::vector<Clip>& speech, int talkers) {
  // Each talker is a random clip, possibly one already chosen, that starts at a random point and
  // wraps round to fill n samples. With no speech clips the result stays all zero.
  Clip out(n, 0.0f);
  for (int t = 0; t < talkers && !speech.empty(); ++t) {
    const auto& s = speech[rng() % speech.size()];
    if (s.empty()) continue;
    std::size_t at = rng() % s.size();
    // Dividing by the clip's own RMS makes the talkers equally loud; the floor keeps a silent clip
    // from dividing by zero.
    const double r = std::max(rms(s), 1e-9);
    for (std::size_t i = 0; i < n; ++i, at = (at + 1) % s.size()) out[i] += static_cast<float>(s[at] / r);
  }
  scale_to(out, 1.0);
  return out;
}

// Expects noise of unit RMS that is at least as long as the clip. The noise is scaled relative to
// the clip's level: at 20 dB it gets a tenth of the clip's RMS, at 0 dB the same RMS.
void add_at_snr(Clip& c, const Clip& unit_noise, double snr_db) {
  const double level = rms(c) / std::pow(10.0, snr_db / 20.0);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] += static_cast<float>(unit_noise[i] * level);
}

// Writes a 44-byte header and 16-bit mono samples, byte by byte with the low byte first, so the
// result does not depend on the machine's byte order. Samples beyond full scale are clipped.
bool write_wav(const std::string& path, const Clip& c) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) std::fputc(static_cast<int>(v >> (8 * i) & 0xFF), f);
  };
  const auto u16 = [&](std::uint16_t v) {
    std::fputc(v & 0xFF, f);
    std::fputc(v >> 8, f);
  };
  const auto bytes = static_cast<std::uint32_t>(c.size() * 2);
  std::fputs("RIFF", f);
  // The RIFF size counts everything after its own field: the remaining 36 header bytes plus the
  // samples.
  u32(36 + bytes);
  std::fputs("WAVEfmt ", f);
  u32(16);
  u16(1);
  u16(1);
  u32(44100);
  // Bytes per second: 44100 frames of 2 bytes each.
  u32(88200);
  u16(2);
  u16(16);
  std::fputs("data", f);
  u32(bytes);
  for (const float v : c) {
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0));
    u16(static_cast<std::uint16_t>(s));
  }
  return std::fclose(f) == 0;
}

// Runs `command` with IN and OUT replaced by file names in `work`; the
// output is read back as the tool reads files (resampled to 44100 Hz).
Clip external(const Clip& c, const std::string& command, const std::string& work, const std::string& ext,
              unsigned slot) {
  // The slot is the worker thread's number. It keeps threads from overwriting each other's files,
  // and each query of a thread reuses the same names.
  const std::string in = work + "/in" + std::to_string(slot) + ".wav";
  const std::string out = work + "/out" + std::to_string(slot) + ext;
  if (!write_wav(in, c)) return {};
  std::string cmd = command;
  // After each replacement the search continues behind the inserted path, so a key inside that
  // path is not replaced again in the same pass. A name built on the key works too: IN.opus
  // becomes the input path with .opus added.
  for (const auto& [key, val] : {std::pair<std::string, std::string>{"OUT", out}, {"IN", in}})
    for (std::size_t at = 0; (at = cmd.find(key, at)) != std::string::npos; at += val.size())
      cmd.replace(at, key.size(), val);
  // A command that fails gives an empty clip, as do an input that cannot be written and an output
  // that cannot be read.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return {};
  auto a = vesk::tool::read_audio(out);
  return a ? mono(a.value()) : Clip{};
}

// One way of spoiling an excerpt. The kind picks the branch in main: snr counts for white, pink
// and babble, command and ext for external. A factor of 1.0 leaves the length of source audio
// unchanged.
struct Condition {
  std::string name;
  std::string kind;  // clean, white, pink, babble, external
  double snr = 0.0;
  std::string command, ext;
  double factor = 1.0;  // tempo/speed: the query plays this much faster
};

Condition external_condition(std::string name, std::string command, std::string ext = ".wav", double factor = 1.0) {
  Condition c;
  c.name = std::move(name);
  c.kind = "external";
  c.command = std::move(command);
  c.ext = std::move(ext);
  c.factor = factor;
  return c;
}

// Builds 24 conditions: clean, 12 noise levels, 4 for codecs, telephone and reverb, 6 tempo and
// speed changes, and pitch. With 3 lengths and the default 40 excerpts that makes up to 2880
// queries. Names must be unique, because main finds a query's condition by its name.
std::vector<Condition> conditions() {
  std::vector<Condition> out;
  out.push_back(Condition{"clean", "clean", 0.0, "", "", 1.0});
  for (const char* kind : {"white", "pink", "babble"})
    for (const double snr : {20.0, 10.0, 5.0, 0.0})
      out.push_back(
          Condition{std::string(kind) + " " + std::to_string(static_cast<int>(snr)) + " dB", kind, snr, "", "", 1.0});
  out.push_back(external_condition("mp3 64k", "ffmpeg -v error -y -i IN -c:a libmp3lame -b:a 64k OUT", ".mp3"));
  out.push_back(external_condition(
      "opus 32k",
      "ffmpeg -v error -y -i IN -c:a libopus -b:a 32k IN.opus && ffmpeg -v error -y -i IN.opus -ar 44100 OUT"));
  // The -R flag keeps sox repeatable, so its random numbers do not differ between runs.
  out.push_back(external_condition("telephone", "sox -R IN -r 8000 -b 16 OUT sinc 300-3400"));
  out.push_back(external_condition("reverb", "sox -R IN OUT reverb 50 50 100"));
  for (const char* kind : {"tempo", "speed"})
    for (const int pct : {2, 5, 10})
      out.push_back(external_condition(
          std::string(kind) + " " + std::to_string(pct) + "%",
          std::string(kind) == "tempo" ? "sox -R IN OUT tempo -m F" : "sox -R IN OUT speed F rate 44100", ".wav",
          1.0 + pct / 100.0));
  // The factor stays at 1.0 because a pitch shift keeps the duration; with_factor fills in P.
  out.push_back(external_condition("pitch 1 semitone", "sox -R IN OUT pitch P"));
  return out;
}

// Fills in the F and P placeholders. For 5% the factor is 1.0500 up and 0.9524 down; pitch is in
// cents, so 100 is one semitone. It must run before the file names go in, or a path containing "
// F" would be changed as well.
std::string with_factor(std::string cmd, double f, bool up) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", up ? f : 1.0 / f);
  for (std::size_t at; (at = cmd.find(" F")) != std::string::npos;) cmd.replace(at, 2, std::string(" ") + buf);
  for (std::size_t at; (at = cmd.find(" P")) != std::string::npos;) cmd.replace(at, 2, up ? " 100" : " -100");
  return cmd;
}

// Shorter queries take the beginning of the same audio, so start holds for every length. Empty
// audio marks an excerpt that was dropped.
struct Excerpt {
  std::size_t track;
  double start;  // seconds
  Clip audio;    // the longest query length
};

// The seed belongs to the query, so its random choices do not depend on which thread runs it or
// when. For "out" queries the excerpt is set to 0 and not read.
struct Query {
  std::string kind, condition;  // kind: "in" or "out"
  int seconds;
  std::size_t excerpt;  // for "in"
  std::uint64_t seed;
};

}  // namespace

int main(int argc, char** argv) {
  std::string refs_list, held_list, speech_list, work = "/tmp", out_path;
  std::uint64_t seed = 1;
  std::size_t excerpts = 40, outside = 2100;
  unsigned threads = 2;
  bool search = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--refs")
      refs_list = v;
    else if (k == "--heldout")
      held_list = v;
    else if (k == "--speech")
      speech_list = v;
    else if (k == "--seed")
      seed = std::stoull(v);
    else if (k == "--excerpts")
      excerpts = std::stoul(v);
    else if (k == "--outside")
      outside = std::stoul(v);
    else if (k == "--work")
      work = v;
    else if (k == "--out")
      out_path = v;
    else if (k == "--threads")
      threads = static_cast<unsigned>(std::stoul(v));
    else if (k == "--search")
      search = v != "off";
    else {
      std::fprintf(stderr, "quality_bench: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (refs_list.empty() || out_path.empty()) {
    std::fprintf(stderr, "usage: quality_bench --refs LIST --heldout LIST --speech LIST --out FILE [...]\n");
    return 2;
  }
  const auto began = std::chrono::steady_clock::now();
  // Calls fn once for each index below n, on a pool of threads, and returns when all are done.
  // Threads draw the next index from a shared counter, so a slow item does not hold up the others.
  // The second argument is the thread's number.
  const auto run = [&](std::size_t n, const std::function<void(std::size_t, unsigned)>& fn) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (std::size_t i = next++; i < n; i = next++) fn(i, t);
      });
    for (auto& t : pool) t.join();
  };

  // The library, and the excerpts cut from it while each track is in memory.
  const auto ref_paths = read_list(refs_list), held_paths = read_list(held_list);
  std::vector<Track> tracks(ref_paths.size());
  std::mt19937_64 pick(seed);
  std::vector<Excerpt> ex(excerpts);
  std::vector<double> pos(excerpts);
  for (std::size_t i = 0; i < excerpts; ++i) {
    // Tracks and positions are drawn here, on one thread, so they depend on the seed and not on
    // scheduling. The position is kept as a fraction because the track's length is not known yet.
    ex[i].track = pick() % tracks.size();
    pos[i] = std::uniform_real_distribution<double>(0.0, 1.0)(pick);
  }
  // Works out to 11.5 s: a 10 s query played 10% faster uses up 11 s of the track.
  const double longest = kLengths.back() * 1.1 + 0.5;  // room for a faster query
  // Threads write neighbouring entries at the same time. Separate chars allow that; the packed
  // bits of vector<bool> would not.
  std::vector<char> usable(tracks.size(), 1);
  run(tracks.size(), [&](std::size_t t, unsigned) {
    auto a = vesk::tool::read_audio(ref_paths[t]);
    if (!a) {
      // As `vesk library add` would, the library goes without it.
      std::fprintf(stderr, "quality_bench: %s: %s; left out\n", ref_paths[t].c_str(), a.error().text.c_str());
      usable[t] = 0;
      return;
    }
    // A path that is set also tells the later clean-up that the track was read.
    tracks[t].path = ref_paths[t];
    tracks[t].name = ref_paths[t].substr(ref_paths[t].find_last_of('/') + 1);
    tracks[t].seconds = a.value().info.seconds;
    auto sig = peaks::signature(a.value().samples, a.value().info.channels);
    tracks[t].signature = std::move(sig.value());
    const Clip m = mono(a.value());
    // Too short or too quiet to cut a query from (a near-silent reference
    // stays in the library: it must never be the answer to a noisy query).
    usable[t] = tracks[t].seconds > longest + 1 && rms(m) > 1e-3;
    for (std::size_t i = 0; i < ex.size(); ++i) {
      // An excerpt belongs to one track, so no two threads write to the same one.
      if (ex[i].track != t || !usable[t]) continue;
      const double span = tracks[t].seconds - longest;
      // Rounded down to a millisecond, so the true start printed with three decimals is the start
      // used. In a 60 s track a position of 0.5 gives a span of 48.5 s and a start of 24.25 s, or
      // sample 1069425.
      ex[i].start = std::floor(pos[i] * span * 1000.0) / 1000.0;
      const auto from = static_cast<std::size_t>(ex[i].start * kRate);
      const auto n = static_cast<std::size_t>(longest * kRate);
      ex[i].audio.assign(m.begin() + static_cast<std::ptrdiff_t>(from),
                         m.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, m.size())));
    }
  });
  // Unreadable tracks leave the library; excerpts that fell on a track too
  // short or too quiet are dropped.
  std::vector<std::size_t> renumber(tracks.size());
  std::vector<Track> kept;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    // Maps old track numbers to new ones. If track 1 of three is unreadable, the map is 0, 1, 1:
    // track 2 moves down to 1, and an excerpt of the lost track has no audio and is not queried.
    renumber[t] = kept.size();
    if (!tracks[t].path.empty()) kept.push_back(std::move(tracks[t]));
  }
  tracks = std::move(kept);
  for (std::size_t i = 0; i < ex.size(); ++i) {
    // This has to come before the renumbering below, since ref_paths still goes by the old
    // numbers.
    if (ex[i].audio.empty())
      std::fprintf(stderr, "quality_bench: excerpt %zu fell on %s; dropped\n", i, ref_paths[ex[i].track].c_str());
    ex[i].track = renumber[ex[i].track];
  }
  vesk::tool::ShardedIndex index(1);
  vesk::tool::LibraryStats lib;
  // Adds the tracks in vector order, because Identifier uses the index's reference numbers as
  // positions in tracks.
  for (auto& t : tracks) {
    lib.references += 1;
    lib.windows += t.signature.frames;
    index.add(t.signature);
  }
  const Identifier id{&index, &tracks, lib, search};

  // Outside the library: held-out music, speech, noise, near-silence, tones.
  std::vector<Clip> held(held_paths.size()), speech;
  // A held-out file that cannot be read leaves an empty clip in its place; an unreadable speech
  // file below is not added at all.
  run(held_paths.size(), [&](std::size_t i, unsigned) {
    auto a = vesk::tool::read_audio(held_paths[i]);
    if (a) held[i] = mono(a.value());
  });
  for (const auto& p : read_list(speech_list)) {
    auto a = vesk::tool::read_audio(p);
    if (a) speech.push_back(mono(a.value()));
  }

  std::fprintf(stderr, "quality_bench: library and outside audio loaded in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  const auto conds = conditions();
  std::vector<Query> queries;
  // The multiplier keeps the query seeds of neighbouring run seeds apart for the first million
  // queries.
  std::uint64_t qseed = seed * 1000003;
  for (const auto& c : conds)
    for (const int len : kLengths)
      for (std::size_t e = 0; e < ex.size(); ++e)
        if (!ex[e].audio.empty()) queries.push_back({"in", c.name, len, e, qseed++});
  const std::array<const char*, 9> outside_kinds{"music",      "music noisy", "speech",       "babble", "white noise",
                                                 "pink noise", "brown noise", "near-silence", "tones"};
  // Shares in the order of outside_kinds, adding up to 1. With the default 2100 outside queries,
  // about 525 are plain music.
  const std::array<double, 9> weights{0.25, 0.15, 0.12, 0.05, 0.1, 0.1, 0.08, 0.07, 0.08};
  std::discrete_distribution<std::size_t> which(weights.begin(), weights.end());
  for (std::size_t i = 0; i < outside; ++i) {
    // Kinds whose source audio is missing turn into white noise, number 4, so the count of outside
    // queries stays as asked.
    std::size_t k = which(pick);
    if (held.empty() && k < 2) k = 4;
    if (speech.empty() && (k == 2 || k == 3)) k = 4;
    queries.push_back({"out", outside_kinds[k], kLengths[i % kLengths.size()], 0, qseed++});
  }

  // Each query writes its own entry, so the results file keeps the query order whatever order the
  // threads finish in.
  std::vector<std::string> lines(queries.size());
  std::atomic<std::size_t> done{0};
  std::atomic<std::uint64_t> matching_ns{0};
  run(queries.size(), [&](std::size_t qi, unsigned slot) {
    const auto& q = queries[qi];
    std::mt19937_64 rng(q.seed);
    const auto n = static_cast<std::size_t>(q.seconds * kRate);
    Clip clip;
    std::string truth = "-";
    double truth_start = 0.0;
    if (q.kind == "in") {
      const auto& e = ex[q.excerpt];
      truth = tracks[e.track].name;
      truth_start = e.start;
      const auto& c =
          *std::find_if(conds.begin(), conds.end(), [&](const Condition& x) { return x.name == q.condition; });
      const bool up = rng() % 2 == 0;
      // The length of source audio that plays in n samples. For 5 s at 10% faster, n is 220500 and
      // about 242550 samples, or 5.5 s, are taken; at 10% slower, about 200454.
      const double f = up ? c.factor : 1.0 / c.factor;
      const auto src = std::min(e.audio.size(), static_cast<std::size_t>(static_cast<double>(n) * f));
      clip.assign(e.audio.begin(), e.audio.begin() + static_cast<std::ptrdiff_t>(src));
      if (c.kind == "white" || c.kind == "pink") {
        add_at_snr(clip, noise(rng, clip.size(), c.kind), c.snr);
      } else if (c.kind == "babble") {
        add_at_snr(clip, babble(rng, clip.size(), speech, 6), c.snr);
      } else if (c.kind == "external") {
        clip = external(clip, with_factor(c.command, c.factor, up), work, c.ext, slot);
      }
    } else {
      const std::string k = q.condition;
      if (k == "music" || k == "music noisy") {
        const auto& h = held[rng() % held.size()];
        // A held-out track no longer than the query is used whole, so the clip can come out
        // shorter than n.
        const std::size_t from = h.size() > n ? rng() % (h.size() - n) : 0;
        clip.assign(h.begin() + static_cast<std::ptrdiff_t>(from),
                    h.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, h.size())));
        if (k == "music noisy")
          add_at_snr(clip, noise(rng, clip.size(), rng() % 2 ? "white" : "pink"),
                     10.0 - static_cast<double>(rng() % 11));
      } else if (k == "speech") {
        const auto& s = speech[rng() % speech.size()];
        std::size_t at = rng() % s.size();
        for (std::size_t i = 0; i < n; ++i, at = (at + 1) % s.size()) clip.push_back(s[at]);
      } else if (k == "babble") {
        // Between 2 and 7 talkers, then brought to an RMS of 0.1, which is 20 dB below full scale.
        clip = babble(rng, n, speech, 2 + static_cast<int>(rng() % 6));
        scale_to(clip, 0.1);
      } else if (k == "white noise" || k == "pink noise" || k == "brown noise") {
        // The part of the name before the space is the colour that noise() expects.
        clip = noise(rng, n, k.substr(0, k.find(' ')));
        // An RMS from 6 to 45 dB below full scale. The loudest noise has peaks beyond full scale,
        // which pcm_of clamps.
        scale_to(clip, std::pow(10.0, -(6.0 + static_cast<double>(rng() % 40)) / 20.0));
      } else if (k == "near-silence") {
        clip = noise(rng, n, rng() % 2 ? "white" : "pink");
        // An RMS from 70 to 94 dB below full scale.
        scale_to(clip, std::pow(10.0, -(70.0 + static_cast<double>(rng() % 25)) / 20.0));
      } else {
        // One to four steady or gliding sines.
        clip.assign(n, 0.0f);
        const int voices = 1 + static_cast<int>(rng() % 4);
        for (int v = 0; v < voices; ++v) {
          // Spread evenly in pitch over six octaves, from 80 Hz to just under 5120 Hz.
          const double f0 = 80.0 * std::pow(2.0, static_cast<double>(rng() % 6000) / 1000.0);
          // About one voice in three glides, by up to an octave down or up over the length of the
          // clip.
          const double glide = rng() % 3 == 0 ? static_cast<double>(rng() % 2000) / 1000.0 - 1.0 : 0.0;
          double ph = 0;
          for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(n);
            // The phase is summed step by step, so the wave stays continuous while its frequency
            // changes.
            ph += 2.0 * M_PI * f0 * std::pow(2.0, glide * t) / kRate;
            // Four voices at 0.2 each reach at most 0.8, so tones do not clip.
            clip[i] += static_cast<float>(0.2 * std::sin(ph));
          }
        }
      }
    }
    const auto pcm = pcm_of(clip);
    const auto sig = fingerprint(pcm);
    const auto t0 = std::chrono::steady_clock::now();
    const auto a = id.identify(sig, pcm);
    // Covers only identify, not the making of the query or its fingerprint. The times of all
    // threads are added up, so the average printed at the end is the elapsed time per query, not
    // the run time divided by the queries.
    matching_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    // An offset is minus the start, counted in windows of 2048 samples: -215 stands for 215 * 2048
    // / 44100, or about 9.98 s into the track.
    const double answer_start = -static_cast<double>(a.offset) * 2048.0 / kRate;
    const double top_start = -static_cast<double>(a.top_offset) * 2048.0 / kRate;
    char buf[640];
    // These 17 fields must stay in the order of the header line written below.
    std::snprintf(buf, sizeof buf,
                  "%s\t%s\t%d\t%s\t%.3f\t%s\t%.3f\t%s\t%.3f\t%.4f\t%zu\t%zu\t%u\t%.3f\t%.3f\t%zu\t%s\n", q.kind.c_str(),
                  q.condition.c_str(), q.seconds, truth.c_str(), truth_start, a.any ? tracks[a.top].name.c_str() : "-",
                  top_start, a.any ? tracks[a.ref].name.c_str() : "-", answer_start, a.confidence, sig.peaks.size(),
                  clip.size(), a.score, a.mean, a.variance, a.alignments, a.factor.c_str());
    lines[qi] = buf;
    const std::size_t d = ++done;
    if (d % 500 == 0) std::fprintf(stderr, "quality_bench: %zu of %zu queries\n", d, queries.size());
  });
  std::ofstream out(out_path);
  out << "kind\tcondition\tseconds\ttruth\ttruth_start\ttop\ttop_start\tanswer\tanswer_"
         "start\tconfidence\tpeaks\tsamples\tscore\tmean\tvariance\talignments\tfactor\n";
  for (const auto& l : lines) out << l;
  std::fprintf(
      stderr, "quality_bench: %zu queries against %zu references -> %s (%.1f s in all, %.1f ms per match)\n",
      queries.size(), tracks.size(), out_path.c_str(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
      static_cast<double>(matching_ns.load()) / 1e6 / static_cast<double>(std::max<std::size_t>(1, queries.size())));
  return out ? 0 : 1;
}
