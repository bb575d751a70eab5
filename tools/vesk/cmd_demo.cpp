// SPDX-License-Identifier: MIT
// vesk demo: builds a library of synthesised references in a temporary
// SQLite file, identifies cut and noisy queries against it, monitors a
// recording stitched from three references, and checks every answer.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "confidence.hpp"
#include "exit_codes.hpp"
#include "reference/voices.hpp"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

// The demo runs the tool's own path from end to end on sound it makes itself: mixed voice signals
// are fingerprinted, stored in SQLite and loaded back into the ReferenceSet that all matching
// uses. Every seed is fixed, so each run makes the same samples. The queries carry their expected
// reference and start, and the stitched recording its expected segments; an answer must name the
// right reference and lie within a tolerance given in hops. Each miss adds to one counter, which
// decides the exit code.
constexpr std::size_t kRate = tool::kSampleRate;
constexpr std::size_t kReferences = 24;
constexpr std::size_t kReferenceSamples = 20 * kRate;

using Samples = std::vector<std::int32_t>;

// Two seeded voice signals mixed, the second shifted, so that references
// differ in more than their onsets.
Samples reference_samples(std::size_t i) {
  // The shift runs from 1000 samples for the first reference to 1000 + 337 * 23 = 8751 for the
  // last. The second signal is made longer by the same amount, so b[k + shift] stays in range up
  // to the last k.
  const std::size_t shift = 1000 + 337 * i;
  const auto a = reference::voices_samples(1000 + i, kReferenceSamples).value();
  const auto b = reference::voices_samples(5000 + 7 * i, kReferenceSamples + shift).value();
  Samples out(kReferenceSamples);
  // The weights add up to 1, so the mix of two 32-bit samples cannot leave the 32-bit range.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::int32_t>(0.6 * a[k] + 0.4 * b[k + shift]);
  return out;
}

// Adds white noise of standard deviation `sigma`, from a fixed seed.
void add_gaussian(Samples& x, double sigma, std::uint64_t seed) {
  reference::SplitMix64 rng{seed};
  const double unit = 1.0 / 9007199254740992.0;  // 2^-53
  for (auto& s : x) {
    double g = 0;  // four uniforms: close enough to normal, with variance 4/3
    // Dropping 11 bits leaves 53, as many as a double holds exactly. Times 2^-53 that gives a
    // value in [0, 1), and doubling it less 1 gives one in [-1, 1), with variance 1/3.
    for (int k = 0; k < 4; ++k) g += 2.0 * static_cast<double>(rng.next() >> 11) * unit - 1.0;
    // Four such values have variance 4/3, and 4/3 * 0.75 = 1, so sigma is the real standard
    // deviation of the noise.
    const double v = s + sigma * g * std::sqrt(0.75);
    // Converting a double beyond the int32 range is undefined, so the sum is clipped first.
    s = static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
  }
}

// White noise at `snr_db` below the clip's power.
void add_noise(Samples& x, double snr_db, std::uint64_t seed) {
  double power = 0;
  for (std::int32_t s : x) power += static_cast<double>(s) * s;
  // The clip must not be empty, since its power is a mean over the samples.
  power /= static_cast<double>(x.size());
  // 20 dB means a hundredth of the power and so a tenth of the amplitude; 0 dB gives noise as
  // strong as the clip.
  add_gaussian(x, std::sqrt(power / std::pow(10.0, snr_db / 10.0)), seed);
}

// Both times are cut down to whole samples: 4.321 s is 190556.1, so the cut starts at sample
// 190556. The caller must keep from_s + seconds within x.
Samples cut(const Samples& x, double from_s, double seconds) {
  const auto a = static_cast<std::size_t>(from_s * kRate);
  const auto n = static_cast<std::size_t>(seconds * kRate);
  return Samples(x.begin() + static_cast<std::ptrdiff_t>(a), x.begin() + static_cast<std::ptrdiff_t>(a + n));
}

// Names count from 1 while indexes count from 0: reference 2 is "voices-03".
std::string ref_name(std::size_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "voices-%02zu", i + 1);
  return b;
}

struct Query {
  std::string what;
  // The other negative values also mean that no match is expected: -2 asks for white noise and -3
  // for near-silence.
  int ref;      // -1: in no reference
  double from;  // seconds into the reference (a whole number of samples, not of windows)
  double seconds;
  double snr_db;  // NAN: clean
  Samples samples;
};

// The conversion to double comes before the division, which would otherwise drop the fraction.
constexpr double kHopSeconds = static_cast<double>(peaks::kHop) / kRate;

int run(const std::string& keep) {
  const auto t0 = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::path dir, db_path;
  if (keep.empty()) {
    // mkdtemp fills in the six X characters in place, so tmpl holds the real folder name
    // afterwards.
    std::string tmpl = (fs::temp_directory_path(ec) / "vesk-demo-XXXXXX").string();
    if (ec || ::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "vesk demo: cannot make a temporary folder\n");
      return kExitFailure;
    }
    dir = tmpl;
    db_path = dir / "library.db";
  } else {
    db_path = keep;
    if (fs::exists(db_path, ec)) {
      std::fprintf(stderr, "vesk demo: %s exists already; --keep makes a new file\n", keep.c_str());
      return kExitUsage;
    }
  }
  // Removes the temporary folder on every return from here on, early ones included. With --keep,
  // dir is empty and nothing is deleted.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      if (!dir.empty()) fs::remove_all(dir, e);
    }
  } cleanup{dir};

  // References, fingerprinted on every core, stored, and loaded back.
  std::vector<Samples> refs(kReferences);
  std::vector<peaks::Signature> sigs(kReferences);
  // Both vectors already have their full size and each call writes only its own elements, so the
  // threads need no lock.
  parallel_for(kReferences, 0, [&](std::size_t i) {
    refs[i] = reference_samples(i);
    sigs[i] = peaks::signature(refs[i], 1).value();
  });
  {
    // The enclosing block ends the life of db before load_references opens the same file.
    auto db = tool::LibraryDb::open(db_path.string(), true);
    if (!db) {
      std::fprintf(stderr, "vesk demo: %s\n", db.error().text.c_str());
      return kExitDatabase;
    }
    for (std::size_t i = 0; i < kReferences; ++i) {
      tool::Reference meta;
      meta.name = ref_name(i);
      meta.path = "synthesised: voices seeds " + std::to_string(1000 + i) + " and " + std::to_string(5000 + 7 * i);
      meta.format = "synthesised";
      meta.source_rate = static_cast<std::uint32_t>(kRate);
      meta.channels = 1;
      meta.seconds = static_cast<double>(kReferenceSamples) / kRate;
      auto hash = tool::content_hash_bytes(reinterpret_cast<const std::uint8_t*>(refs[i].data()), refs[i].size() * 4);
      if (!hash) {
        std::fprintf(stderr, "vesk demo: %s\n", hash.error().text.c_str());
        return kExitDatabase;
      }
      meta.hash = std::move(hash).value();
      if (auto r = db.value().add(meta, sigs[i]); !r) {
        std::fprintf(stderr, "vesk demo: %s\n", r.error().text.c_str());
        return kExitDatabase;
      }
    }
  }
  Problems problems("demo");
  ReferenceSet set;
  // From here on matching uses what came back from the file, not sigs, so the storage is tested
  // too. Matches are compared with indexes into refs, which relies on references loading in the
  // order they were added.
  if (const int rc = load_references(db_path.string(), {}, true, problems, set); rc != kExitOk) return rc;
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("Library: %zu synthesised references of %zu s in %s (SQLite, %.2f s to make)\n\n", set.meta.size(),
              kReferenceSamples / kRate, keep.empty() ? "a temporary folder" : db_path.c_str(), build_s);

  // Queries: cuts at sample offsets off the 2048-sample grid, with noise.
  std::vector<Query> queries = {
      {"6 s cut, clean", 2, 4.321, 6.0, NAN, {}},
      {"5 s cut, clean", 9, 13.107, 5.0, NAN, {}},
      {"5 s cut, noise 20 dB below", 11, 12.007, 5.0, 20.0, {}},
      {"8 s cut, noise 10 dB below", 16, 0.5, 8.0, 10.0, {}},
      {"5 s cut, noise 5 dB below", 19, 7.777, 5.0, 5.0, {}},
      {"6 s cut, noise as loud as it", 6, 9.031, 6.0, 0.0, {}},
      {"2 s cut, clean", 22, 15.5, 2.0, NAN, {}},
      {"6 s of music in no reference", -1, 0.0, 6.0, NAN, {}},
      {"5 s of white noise", -2, 0.0, 5.0, NAN, {}},
      {"5 s of dithered near-silence", -3, 0.0, 5.0, NAN, {}},
  };
  for (std::size_t k = 0; k < queries.size(); ++k) {
    auto& q = queries[k];
    const auto n = static_cast<std::size_t>(q.seconds * kRate);
    if (q.ref >= 0) {
      q.samples = cut(refs[static_cast<std::size_t>(q.ref)], q.from, q.seconds);
    } else if (q.ref == -1) {
      q.samples = Samples(n);
      // Seeds 777 and 778 are used by no reference: those take 1000 to 1023 and 5000 to 5161.
      const auto a = reference::voices_samples(777, n).value();
      const auto b = reference::voices_samples(778, n).value();
      for (std::size_t i = 0; i < n; ++i) q.samples[i] = static_cast<std::int32_t>(0.6 * a[i] + 0.4 * b[i]);
    } else if (q.ref == -2) {
      q.samples = Samples(n, 0);
      // At a fifth of full scale the noise never clips: four uniforms reach at most 4 * 0.866 =
      // 3.46 sigma, about 0.69 of full scale.
      add_gaussian(q.samples, 0.2 * 2147483648.0, 91);
    } else {
      reference::SplitMix64 rng{92};
      q.samples.resize(n);
      for (auto& s : q.samples) s = static_cast<std::int32_t>(rng.next() % 3) - 1;  // +-1 LSB
    }
    // NAN is unequal to everything, itself included, so only isnan can tell a clean query.
    if (!std::isnan(q.snr_db)) add_noise(q.samples, q.snr_db, 100 + k);
  }

  int wrong = 0;
  std::printf("%-32s %-21s %-21s %6s %5s  %s\n", "query", "expected", "found", "score", "conf", "");
  for (const auto& q : queries) {
    const auto sig = peaks::signature(q.samples, 1).value();
    const auto rows = set.index.match(sig);
    const auto d = decide(set, sig, rows);
    const double c = d.confidence;
    const bool matched = d.match;
    // ranked.front() is read only after a match; the 0 otherwise is a filler that nothing below
    // uses.
    const std::uint64_t ref = matched ? d.ranked.front().row.ref : 0;
    const std::int64_t offset = d.offset;
    std::string expected = "no match", found = "no match";
    bool right = !matched;
    if (q.ref >= 0) {
      // The query's first window lies between two of the reference's.
      expected = ref_name(static_cast<std::size_t>(q.ref)) + " " + format_time(q.from);
      right = matched && ref == static_cast<std::uint64_t>(q.ref) &&
              std::fabs(offset_seconds(offset) - q.from) <= kHopSeconds;
    }
    if (matched) found = set.meta[ref].name + " " + format_time(offset_seconds(offset));
    wrong += !right;
    // Without a match the score column shows the first row of the index, or 0 when there was none,
    // so a near miss stays visible.
    std::printf("%-32s %-21s %-21s %6u %5.2f  %s\n", q.what.c_str(), expected.c_str(), found.c_str(),
                matched ? d.ranked.front().row.score : (rows.empty() ? 0u : rows[0].score), c,
                right ? "right" : "WRONG");
  }

  // A recording stitched from three references, with noise, for monitor.
  struct Part {
    std::size_t ref;
    double from, seconds;
  };
  const Part parts[] = {{4, 3.0117, 7.0}, {13, 0.0, 8.0}, {20, 5.5, 6.0}};
  Samples rec;
  for (const auto& p : parts) {
    const auto piece = cut(refs[p.ref], p.from, p.seconds);
    rec.insert(rec.end(), piece.begin(), piece.end());
  }
  add_noise(rec, 15.0, 300);
  const auto rec_sig = peaks::signature(rec, 1).value();
  const auto segments = build_timeline(set, rec_sig);
  const double rec_seconds = static_cast<double>(rec.size()) / kRate;
  std::printf("\nMonitor: %.0f s recording stitched from three references, noise 15 dB below\n",
              static_cast<double>(rec.size()) / kRate);
  std::printf("%-44s %-44s\n", "expected", "found");
  double at = 0;
  const double tolerance = 2 * kHopSeconds;
  // Runs to the longer of the two lists, so a missing segment and a surplus one each give a row
  // with "-" on one side, counted as wrong.
  for (std::size_t k = 0; k < std::size(parts) || k < segments.size(); ++k) {
    std::string e = "-", f = "-";
    bool right = k < std::size(parts) && k < segments.size();
    if (k < std::size(parts)) {
      const auto& p = parts[k];
      e = format_time(at) + "-" + format_time(at + p.seconds) + " " + ref_name(p.ref) + " from " + format_time(p.from);
      if (right) {
        const auto& g = segments[k];
        const double b = window_seconds(g.begin), en = segment_end_seconds(g.end, rec_sig.frames, rec_seconds);
        // The offset is the query's window less the reference's, so taking it from the segment's
        // first window gives the place in the reference. That place is compared with p.from + (b -
        // at): a segment found slightly late must also start as much later in its reference.
        const double rf = window_seconds(std::int64_t{g.begin} - g.offset);
        right = g.ref == p.ref && std::fabs(b - at) <= tolerance && std::fabs(en - (at + p.seconds)) <= tolerance &&
                std::fabs(rf - (p.from + (b - at))) <= tolerance;
      }
      // Advances whether or not the part was found, so one miss does not shift the expected times
      // of the next. The parts start at 0, 7 and 15 s.
      at += p.seconds;
    }
    if (k < segments.size()) {
      const auto& g = segments[k];
      f = format_time(window_seconds(g.begin)) + "-" +
          format_time(segment_end_seconds(g.end, rec_sig.frames, rec_seconds)) + " " + set.meta[g.ref].name + " from " +
          format_time(window_seconds(std::int64_t{g.begin} - g.offset));
    }
    wrong += !right;
    std::printf("%-44s %-44s %s\n", e.c_str(), f.c_str(), right ? "right" : "WRONG");
  }
  const double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("\n%s; %.2f s in all. Confidence >= %.2f is a match.\n",
              wrong == 0 ? "Every answer is right" : (std::to_string(wrong) + " answer(s) WRONG").c_str(), total_s,
              tool::kMatchThreshold);
  return wrong == 0 ? kExitOk : kExitFailure;
}

}  // namespace

void register_demo(CLI::App& app, int& exit_code) {
  auto keep = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("demo", "Build a library of synthesised music and identify queries against it");
  cmd->footer("Needs no files. Exit code 0 when every answer is right, 5 otherwise.");
  cmd->add_option("--keep", *keep, "Write the demo library to this new file instead of a temporary one");
  cmd->callback([keep, &exit_code] { exit_code = run(*keep); });
}

}  // namespace vesk::cli
