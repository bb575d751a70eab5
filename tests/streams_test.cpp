// SPDX-License-Identifier: MIT
// The stream readers of vesk_audio_streams.h: every field of streams the
// library wrote, read back against the records they were written from, and
// refusal of every buffer that is short or contradicts itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"
#include "reference/signature_stream.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.hpp"
#include "vesk_audio/vesk_audio_streams.h"
#include "wav/wav.hpp"
#include "wav_builder.hpp"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Runs the C stream readers over two kinds of input. Streams made by the library are compared
// field by field with the signature, WAV or match records computed separately from the same
// samples. Small hand-built streams are then cut, extended or edited, and the kReaders table
// applies each reader to them through one common call shape that returns the status and tells
// whether an output was written. A refusal must return -1 and leave the outputs as they were, so
// the outputs are preset to values the fixtures do not contain.
Bytes bytes_of(const vesk_audio::Buffer& b) { return {b.begin(), b.end()}; }

// Takes the C++ wrapper's route from samples to bytes, so the expected signature, computed by
// vesk::peaks, does not pass through the stream code.
Bytes signature_stream(const std::vector<std::int32_t>& samples, std::uint16_t channels) {
  return bytes_of(vesk_audio::signature_stream(samples, channels));
}

// A copy in a block of exactly `len` bytes, so that a read past the end
// leaves the allocation (and is reported under AddressSanitizer).
struct Exact {
  // Copies as much of b as fits in len and zeroes the rest, because new[] leaves the block
  // uninitialised. A len below the source size gives a truncation and a larger one an extension by
  // zero bytes. For len 0 one byte is allocated while size stays 0.
  Exact(const Bytes& b, std::size_t len) : data(new std::uint8_t[len == 0 ? 1 : len]), size(len) {
    std::memcpy(data.get(), b.data(), std::min(len, b.size()));
    if (len > b.size()) std::memset(data.get() + b.size(), 0, len - b.size());
  }
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size;
};

// Writes the low width bytes of v, most significant first, and overwrites what was there. For
// 44100 (0xAC44) and width 4 the shifts are 24, 16, 8 and 0, giving 00 00 AC 44. The range from at
// to at + width must lie inside b, and width must not exceed 8.
void put_be(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

struct SignatureCase {
  const char* name;
  std::vector<std::int32_t> samples;
  std::uint16_t channels;
};

// The empty clip covers a stream with no peaks, for which the loop over peaks does not run and the
// header checks stand alone.
std::vector<SignatureCase> signature_cases() {
  return {{"empty clip", {}, 1},
          {"silence", std::vector<std::int32_t>(6 * 4096, 0), 1},
          {"tones, mono", testsig::tones(40000, 1, 31), 1},
          {"tones, stereo", testsig::tones(30000, 2, 7), 2},
          {"voices, 5 s", vesk_audio::voices(9, 5 * 44100), 1}};
}

}  // namespace

TEST(SignatureStreamReader, ReadsEveryFieldOfRealStreams) {
  for (const auto& c : signature_cases()) {
    const vesk::peaks::Signature want = vesk::peaks::signature(c.samples, c.channels).value();
    const Bytes s = signature_stream(c.samples, c.channels);
    // Presets of 1 make sure that zeros are really written for the empty clip. Starting at 0, a
    // reader that wrote nothing would pass.
    std::uint32_t windows = 1, peaks = 1;
    std::uint64_t mask = 1;
    ASSERT_EQ(vesk_audio_signature_info(s.data(), s.size(), &windows, &peaks, &mask), 0) << c.name;
    EXPECT_EQ(windows, want.frames) << c.name;
    // This must stop the test on a mismatch, as the loop below indexes want.peaks and the stream
    // by the same i.
    ASSERT_EQ(peaks, want.peaks.size()) << c.name;
    std::uint64_t want_mask = 0;
    for (std::size_t i = 0; i < want.peaks.size(); ++i) {
      // Peaks are ordered by window and then by band, so the first peak of a window has its lowest
      // band. A change of window marks that peak, and the first peak of the list has no
      // predecessor to compare with.
      if (i == 0 || want.peaks[i].frame != want.peaks[i - 1].frame) want_mask |= std::uint64_t{1} << want.peaks[i].band;
      std::uint32_t window = 0;
      std::uint16_t band = 0;
      ASSERT_EQ(vesk_audio_signature_peak(s.data(), s.size(), i, &window, &band), 0) << c.name << " peak " << i;
      EXPECT_EQ(window, want.peaks[i].frame) << c.name << " peak " << i;
      EXPECT_EQ(band, want.peaks[i].band) << c.name << " peak " << i;
    }
    EXPECT_EQ(mask, want_mask) << c.name;
    EXPECT_EQ(vesk_audio_signature_check(s.data(), s.size()), 0) << c.name;
    // Valid indices end at peaks - 1. The index is checked even when no output is asked for.
    EXPECT_EQ(vesk_audio_signature_peak(s.data(), s.size(), peaks, nullptr, nullptr), -1) << c.name;
    // Null outputs skip their fields.
    EXPECT_EQ(vesk_audio_signature_info(s.data(), s.size(), nullptr, nullptr, nullptr), 0) << c.name;
  }
}

TEST(DecodeStreamReader, ReadsEveryFieldOfRealStreams) {
  using wavb::Fmt;
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"16-bit stereo", wavb::simple(Fmt(1, 2, 44100, 16), wavb::le<std::int16_t>({1, -2, 300, -32768, 32767, 0}))},
      {"8-bit mono", wavb::simple(Fmt(1, 1, 8000, 8), Bytes{0x00, 0x80, 0xFF})},
      {"24-bit, 3 channels", wavb::simple(Fmt(1, 3, 96000, 24), wavb::le<std::int32_t>({-8388608, 8388607, 5}, 3))},
      {"64-bit float", wavb::simple(Fmt(3, 1, 48000, 64), wavb::f64({0.5, -1.0, 0.25}))},
      {"no samples", wavb::simple(Fmt(1, 2, 22050, 32), {})},
  };
  for (const auto& c : cases) {
    // The expected values come from the WAV decoder itself, while the stream under test is made
    // from the same file bytes by the wrapper.
    const vesk::wav::Wav want = vesk::wav::decode(c.file.data(), c.file.size()).value();
    const vesk_audio::Buffer s = vesk_audio::decode_wav_stream(c.file);
    // Frames and count start at 9 because both are 0 in the file without samples, where a preset
    // of 0 would hide a missing write.
    std::uint32_t rate = 0, frames = 9, count = 9;
    std::uint16_t channels = 0, bits = 0;
    ASSERT_EQ(vesk_audio_decode_info(s.data(), s.size(), &rate, &channels, &bits, &frames, &count), 0) << c.name;
    EXPECT_EQ(rate, want.sample_rate) << c.name;
    EXPECT_EQ(channels, want.channels) << c.name;
    EXPECT_EQ(bits, want.bits_per_sample) << c.name;
    EXPECT_EQ(frames, want.frame_count()) << c.name;
    ASSERT_EQ(count, want.samples.size()) << c.name;

    const std::uint8_t* first = nullptr;
    std::size_t bytes = 0;
    ASSERT_EQ(vesk_audio_decode_samples(s.data(), s.size(), &first, &bytes), 0) << c.name;
    // The reader hands out a pointer into the caller's buffer, just past the 16-byte header, and
    // not a copy. It is therefore valid only as long as s is.
    EXPECT_EQ(first, s.data() + 16) << c.name;
    EXPECT_EQ(bytes, 4 * want.samples.size()) << c.name;
    std::vector<std::int32_t> all(count, 7);
    // For the file without samples this passes a length of 0 and the data pointer of an empty
    // vector, and it must still succeed.
    ASSERT_EQ(vesk_audio_pcm_to_samples(first, bytes, all.data(), all.size()), 0) << c.name;
    EXPECT_EQ(all, want.samples) << c.name;
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t v = 7;
      ASSERT_EQ(vesk_audio_decode_sample(s.data(), s.size(), i, &v), 0) << c.name;
      EXPECT_EQ(v, want.samples[i]) << c.name << " sample " << i;
    }
    EXPECT_EQ(vesk_audio_decode_sample(s.data(), s.size(), count, nullptr), -1) << c.name;
  }
}

TEST(MatchStreamReader, ReadsEveryFieldOfRealStreams) {
  vesk_audio::Index index;
  std::vector<std::vector<std::int32_t>> refs;
  // Ids follow the order of adding, so refs[i] has id i. The check for id 2 further down depends
  // on this.
  for (std::uint64_t seed = 20; seed < 24; ++seed) {
    refs.push_back(vesk_audio::voices(seed, 2048 * 80));
    index.add(refs.back(), 1);
  }
  // Starts 30 steps of 2048 samples into reference 2 and runs for 20 steps. Cutting on a multiple
  // of 2048 makes the query's windows coincide with windows of the reference, so the offset is
  // exact.
  const std::vector<std::int32_t> cut(refs[2].begin() + 2048 * 30, refs[2].begin() + 2048 * 50);
  const struct {
    const char* name;
    std::vector<std::int32_t> query;
  } cases[] = {{"a cut of reference 2", cut},
               {"a whole reference", refs[1]},
               {"too short for a window", std::vector<std::int32_t>(4095, 1)}};
  for (const auto& c : cases) {
    const vesk::peaks::Signature query = vesk::peaks::signature(c.query, 1).value();
    // Matches the same signature directly on the index behind the wrapper. The stream must hold
    // these rows in the same order, since they are compared by position.
    const std::vector<vesk::table::Match> want = vesk::ffi::index_match(*index.handle(), query);
    const vesk_audio::Buffer s = index.match_stream(c.query, 1);
    std::uint32_t windows = 9, peaks = 9, rows = 9;
    ASSERT_EQ(vesk_audio_match_info(s.data(), s.size(), &windows, &peaks, &rows), 0) << c.name;
    EXPECT_EQ(windows, query.frames) << c.name;
    EXPECT_EQ(peaks, query.peaks.size()) << c.name;
    // Stops here on a mismatch, because the loop reads want[r] for each row the stream claims.
    ASSERT_EQ(rows, want.size()) << c.name;
    for (std::size_t r = 0; r < rows; ++r) {
      std::uint32_t id = 9, score = 0, votes = 0;
      std::int64_t offset = 9;
      ASSERT_EQ(vesk_audio_match_row(s.data(), s.size(), r, &id, &offset, &score, &votes), 0) << c.name;
      EXPECT_EQ(id, want[r].id) << c.name << " row " << r;
      EXPECT_EQ(offset, want[r].offset) << c.name << " row " << r;
      EXPECT_EQ(score, want[r].score) << c.name << " row " << r;
      EXPECT_EQ(votes, want[r].votes) << c.name << " row " << r;
    }
    EXPECT_EQ(vesk_audio_match_row(s.data(), s.size(), rows, nullptr, nullptr, nullptr, nullptr), -1) << c.name;
  }
  // The cut is found in its reference, 30 windows in.
  const vesk_audio::Buffer s = index.match_stream(cut, 1);
  std::uint32_t id = 9;
  std::int64_t offset = 0;
  // Row 0 is read without its score and votes, whose null pointers are skipped. The assertion also
  // proves that the cut produced at least one row.
  ASSERT_EQ(vesk_audio_match_row(s.data(), s.size(), 0, &id, &offset, nullptr, nullptr), 0);
  EXPECT_EQ(id, 2u);
  // The offset is the query window minus the reference window: query window 0 lies on reference
  // window 30, giving -30. Turning it into a start time flips the sign, so 30 * 2048 / 44100 is
  // about 1.39 seconds.
  EXPECT_EQ(offset, -30);
  double seconds = 0;
  ASSERT_EQ(vesk_audio_offset_seconds(offset, &seconds), 0);
  EXPECT_EQ(seconds, 30.0 * 2048.0 / 44100.0);
}

TEST(OffsetSeconds, IsTheStartOfTheQueryInTheReference) {
  // The accepted range is -(2^32 - 1) to 2^32 - 1, which is as far apart as two 32-bit window
  // numbers can be. The rows at 4294967295 and 4294967296 sit on either side of that limit.
  const struct {
    std::int64_t offset;
    std::int32_t status;
    double seconds;
  } cases[] = {
      {0, 0, 0.0},
      {-1, 0, 2048.0 / 44100.0},
      {-37, 0, 75776.0 / 44100.0},
      {5, 0, -10240.0 / 44100.0},
      {-4294967295LL, 0, 8796093020160.0 / 44100.0},
      {4294967295LL, 0, -8796093020160.0 / 44100.0},
      {4294967296LL, -1, 99.0},
      {-4294967296LL, -1, 99.0},
      {INT64_MIN, -1, 99.0},
      {INT64_MAX, -1, 99.0},
  };
  for (const auto& c : cases) {
    // Refused rows list 99.0 as their result, so comparing s afterwards also shows that a refusal
    // wrote nothing.
    double s = 99.0;
    EXPECT_EQ(vesk_audio_offset_seconds(c.offset, &s), c.status) << c.offset;
    EXPECT_EQ(s, c.seconds) << c.offset;
  }
  // The result pointer is required here, unlike the outputs of the stream readers that may be
  // null.
  EXPECT_EQ(vesk_audio_offset_seconds(0, nullptr), -1);
}

TEST(PcmReaders, ConvertBothWaysAndCheckLengths) {
  // The extremes and the negative value exercise the sign bit, and 0x12345678 has four different
  // bytes, so a wrong byte order cannot go unnoticed.
  const std::vector<std::int32_t> samples = {0, 1, -1, INT32_MIN, INT32_MAX, 0x12345678};
  // The fill of 0xAA makes a byte the conversion skipped differ from the expected layout.
  Bytes pcm(4 * samples.size(), 0xAA);
  ASSERT_EQ(vesk_audio_samples_to_pcm(samples.data(), samples.size(), pcm.data(), pcm.size()), 0);
  EXPECT_EQ(pcm, wavb::le_i32(samples));  // the PCM input layout
  std::vector<std::int32_t> back(samples.size());
  ASSERT_EQ(vesk_audio_pcm_to_samples(pcm.data(), pcm.size(), back.data(), back.size()), 0);
  EXPECT_EQ(back, samples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int32_t v = 0;
    ASSERT_EQ(vesk_audio_pcm_sample(pcm.data(), pcm.size(), i, &v), 0);
    EXPECT_EQ(v, samples[i]);
  }

  std::int32_t untouched = 5;
  EXPECT_EQ(vesk_audio_pcm_sample(pcm.data(), pcm.size(), samples.size(), &untouched), -1);
  // With 23 bytes sample 0 would still fit, but a length that is not a multiple of 4 is refused as
  // a whole.
  EXPECT_EQ(vesk_audio_pcm_sample(pcm.data(), pcm.size() - 1, 0, &untouched), -1);
  EXPECT_EQ(vesk_audio_pcm_sample(nullptr, 0, 0, &untouched), -1);
  EXPECT_EQ(untouched, 5);
  // Byte length and sample count must agree exactly: 24 bytes do not fill 7 samples, and in the
  // next call 22 bytes do not make 6.
  EXPECT_EQ(vesk_audio_pcm_to_samples(pcm.data(), pcm.size(), back.data(), back.size() + 1), -1);
  EXPECT_EQ(vesk_audio_pcm_to_samples(pcm.data(), pcm.size() - 2, back.data(), back.size()), -1);
  EXPECT_EQ(vesk_audio_pcm_to_samples(pcm.data(), pcm.size(), nullptr, back.size()), -1);
  EXPECT_EQ(vesk_audio_samples_to_pcm(samples.data(), samples.size(), pcm.data(), pcm.size() + 4), -1);
  EXPECT_EQ(vesk_audio_samples_to_pcm(samples.data(), samples.size(), nullptr, pcm.size()), -1);
  // A null output is accepted when there is nothing to write, in contrast to the null outputs
  // above that go with a real size.
  EXPECT_EQ(vesk_audio_pcm_to_samples(pcm.data(), 0, nullptr, 0), 0);
}

namespace {

// One reader applied to a buffer; returns its status. Outputs go to locals
// preset to a marker, and the call reports whether any of them changed.
using Reader = std::function<std::int32_t(const std::uint8_t*, std::size_t, bool& wrote)>;

template <class T>
bool changed(const T& v) {
  // 0x5A is the marker the readers below preset. An output whose true value is 0x5A would count as
  // unwritten, so fixture fields must avoid it.
  return v != T(0x5A);
}

// Builds a reader for one fixed peak. The index is captured by value, so the returned function
// stays usable after this call ends.
Reader signature_peak(std::size_t i) {
  return [i](const std::uint8_t* b, std::size_t n, bool& wrote) {
    std::uint32_t w = 0x5A;
    std::uint16_t band = 0x5A;
    const std::int32_t r = vesk_audio_signature_peak(b, n, i, &w, &band);
    wrote = changed(w) || changed(band);
    return r;
  };
}

// The entries named "last" have their index built in: peak 2, sample 5 and row 1, to match
// fixtures of three peaks, six samples and two rows. Changing the size of a fixture means changing
// these too. The names serve as keys in the table of inconsistent streams.
const struct {
  const char* name;
  char stream;  // 's'ignature, 'd'ecode, 'm'atch
  Reader read;
} kReaders[] = {
    {"signature_info", 's',
     [](const std::uint8_t* b, std::size_t n, bool& wrote) {
       std::uint32_t w = 0x5A, p = 0x5A;
       std::uint64_t m = 0x5A;
       const std::int32_t r = vesk_audio_signature_info(b, n, &w, &p, &m);
       wrote = changed(w) || changed(p) || changed(m);
       return r;
     }},
    {"signature_peak first", 's', signature_peak(0)},
    {"signature_peak last", 's', signature_peak(2)},
    {"signature_check", 's',
     [](const std::uint8_t* b, std::size_t n, bool& wrote) {
       // This reader has no outputs, so it never reports a write, and the baseline test exempts it
       // by name.
       wrote = false;
       return vesk_audio_signature_check(b, n);
     }},
    {"decode_info", 'd',
     [](const std::uint8_t* b, std::size_t n, bool& wrote) {
       std::uint32_t rate = 0x5A, f = 0x5A, c = 0x5A;
       std::uint16_t ch = 0x5A, bits = 0x5A;
       const std::int32_t r = vesk_audio_decode_info(b, n, &rate, &ch, &bits, &f, &c);
       wrote = changed(rate) || changed(f) || changed(c) || changed(ch) || changed(bits);
       return r;
     }},
    {"decode_samples", 'd',
     [](const std::uint8_t* b, std::size_t n, bool& wrote) {
       // The pointer output uses null as its marker, as 0x5A only suits the numeric outputs.
       const std::uint8_t* first = nullptr;
       std::size_t bytes = 0x5A;
       const std::int32_t r = vesk_audio_decode_samples(b, n, &first, &bytes);
       wrote = first != nullptr || changed(bytes);
       return r;
     }},
    {"decode_sample last", 'd',
     [](const std::uint8_t* b, std::size_t n, bool& wrote) {
       // Sample 5 lies entirely in the fixture's fill bytes, so it reads as 0x11111111, which
       // differs from the marker.
       std::int32_t v = 0x5A;
       const std::int32_t r = vesk_audio_decode_sample(b, n, 5, &v);
       wrote = changed(v);
       return r;
     }},
    {"match_info", 'm',
     [](const std::uint8_t* b, std::size_t n, bool& wrote) {
       std::uint32_t w = 0x5A, p = 0x5A, rows = 0x5A;
       const std::int32_t r = vesk_audio_match_info(b, n, &w, &p, &rows);
       wrote = changed(w) || changed(p) || changed(rows);
       return r;
     }},
    {"match_row last", 'm',
     [](const std::uint8_t* b, std::size_t n, bool& wrote) {
       std::uint32_t id = 0x5A, score = 0x5A, votes = 0x5A;
       std::int64_t off = 0x5A;
       const std::int32_t r = vesk_audio_match_row(b, n, 1, &id, &off, &score, &votes);
       wrote = changed(id) || changed(off) || changed(score) || changed(votes);
       return r;
     }},
};

// Small valid streams of each kind: three peaks, six samples, two rows.
struct Field {
  // Counted in bytes from the start of the stream.
  std::size_t at;
  std::uint64_t value;
  int width;
};

// Fills the whole stream first and then lays the fields over it, so bytes no field covers keep the
// fill. The decode fixture gets its sample data that way. Fields must end within size, as put_be
// does not check.
Bytes stream(std::size_t size, std::uint8_t fill, std::initializer_list<Field> fields) {
  Bytes s(size, fill);
  for (const Field& f : fields) put_be(s, f.at, f.value, f.width);
  return s;
}

// Windows 12; peaks (0, 5), (0, 9), (11, 2); mask bits 5 and 2.
Bytes valid_signature() {
  // The size is 16 + 3 * 6 = 34, with peaks at 16, 22 and 28. Band 9 is missing from the mask
  // because (0, 5) comes before it in window 0.
  return stream(
      34, 0,
      {{0, 12, 4}, {4, 3, 4}, {8, 0x24, 8}, {16, 0, 4}, {20, 5, 2}, {22, 0, 4}, {26, 9, 2}, {28, 11, 4}, {32, 2, 2}});
}

// 44100 Hz, 2 channels, 16 bits, 3 frames, 6 samples.
Bytes valid_decode() { return stream(40, 0x11, {{0, 44100, 4}, {4, 2, 2}, {6, 16, 2}, {8, 3, 4}, {12, 6, 4}}); }

// Query of 100 windows and 900 peaks; rows (4, -7, 50, 60) and (5, -8, 49, 60).
Bytes valid_match() {
  // The size is 12 + 2 * 20 = 52, with rows at 12 and 32. Within a row the id is at 0, the offset
  // at 4, the score at 12 and the votes at 16. Negative offsets are stored as 64-bit two's
  // complement, which the cast produces.
  return stream(52, 0,
                {{0, 100, 4},
                 {4, 900, 4},
                 {8, 2, 4},
                 {12, 4, 4},
                 {16, static_cast<std::uint64_t>(-7), 8},
                 {24, 50, 4},
                 {28, 60, 4},
                 {32, 5, 4},
                 {36, static_cast<std::uint64_t>(-8), 8},
                 {44, 49, 4},
                 {48, 60, 4}});
}

// Any letter other than 's' and 'd' selects the match fixture.
Bytes valid(char stream) { return stream == 's' ? valid_signature() : stream == 'd' ? valid_decode() : valid_match(); }

}  // namespace

TEST(StreamReaders, SmallFixturesAreValid) {
  // The fixtures below are damaged copies of these; check the baseline, and
  // that the signature fixture agrees with what the library writes.
  for (const auto& r : kReaders) {
    const Bytes s = valid(r.stream);
    const Exact e(s, s.size());
    bool wrote = false;
    EXPECT_EQ(r.read(e.data.get(), e.size, wrote), 0) << r.name;
    // The write is checked here so that the later tests mean something: a reader that never wrote
    // would pass all their checks for untouched outputs.
    EXPECT_TRUE(wrote || std::string(r.name) == "signature_check") << r.name;
  }
  vesk::peaks::Signature sig;
  sig.frames = 12;
  sig.peaks = {{0, 5}, {0, 9}, {11, 2}};
  const vesk::Buffer written = vesk::reference::signature_stream(sig);
  // Ties the hand-written bytes to the writer, so the fixture cannot drift away from the real
  // layout.
  EXPECT_EQ(valid_signature(), Bytes(written.begin(), written.end()));
}

TEST(StreamReaders, RefuseEveryTruncationAndExtension) {
  for (const auto& r : kReaders) {
    const Bytes s = valid(r.stream);
    // Covers lengths from 0 to 7 bytes past the end. The header still states the original counts,
    // so added zeros contradict it even where they would make up a whole peak or sample.
    for (std::size_t len = 0; len < s.size() + 8; ++len) {
      if (len == s.size()) continue;
      const Exact e(s, len);
      // Starts as true, so the reader has to clear it for the check below to hold.
      bool wrote = true;
      EXPECT_EQ(r.read(e.data.get(), e.size, wrote), -1) << r.name << " at length " << len;
      EXPECT_FALSE(wrote) << r.name << " at length " << len;
    }
    bool wrote = true;
    // Null is paired with the full valid length, so the refusal cannot come from the length.
    EXPECT_EQ(r.read(nullptr, s.size(), wrote), -1) << r.name << " on null";
    EXPECT_FALSE(wrote) << r.name << " on null";
  }
}

TEST(StreamReaders, RefuseInconsistentStreams) {
  using Edit = std::function<void(Bytes&)>;
  // An edit that contradicts the header or the length must stop all readers of that stream. An
  // edit inside one peak or row stops the readers that look at it, while the header reader still
  // succeeds. Order, repetition and the mask involve several peaks at once, so signature_check
  // alone refuses those.
  const struct {
    const char* name;
    char stream;
    Edit edit;
    std::vector<const char*> refusing;  // readers that must refuse; the others of the stream still read
  } cases[] = {
      {"peak count one more",
       's',
       [](Bytes& b) { put_be(b, 4, 4, 4); },
       {"signature_info", "signature_peak first", "signature_peak last", "signature_check"}},
      {"peak count one less",
       's',
       [](Bytes& b) { put_be(b, 4, 2, 4); },
       {"signature_info", "signature_peak first", "signature_peak last", "signature_check"}},
      {"peak count near 2^32",
       's',
       [](Bytes& b) { put_be(b, 4, 0xFFFFFFFFu, 4); },
       {"signature_info", "signature_peak first", "signature_peak last", "signature_check"}},
      {"band 59", 's', [](Bytes& b) { put_be(b, 16 + 12 + 4, 59, 2); }, {"signature_peak last", "signature_check"}},
      {"band 0xFFFF", 's', [](Bytes& b) { put_be(b, 16 + 4, 0xFFFF, 2); }, {"signature_peak first", "signature_check"}},
      {"peak at the window count",
       's',
       [](Bytes& b) { put_be(b, 16 + 12, 12, 4); },
       {"signature_peak last", "signature_check"}},
      {"peaks out of order", 's', [](Bytes& b) { put_be(b, 16 + 6 + 4, 4, 2); }, {"signature_check"}},
      {"peak repeated", 's', [](Bytes& b) { put_be(b, 16 + 6 + 4, 5, 2); }, {"signature_check"}},
      {"window count lowered", 's', [](Bytes& b) { put_be(b, 0, 11, 4); }, {"signature_peak last", "signature_check"}},
      {"mask bit missing", 's', [](Bytes& b) { put_be(b, 8, 1u << 5, 8); }, {"signature_check"}},
      {"mask bit extra",
       's',
       [](Bytes& b) { put_be(b, 8, (1u << 5) | (1u << 2) | (1u << 9), 8); },
       {"signature_check"}},
      {"zero channels",
       'd',
       [](Bytes& b) { put_be(b, 4, 0, 2); },
       {"decode_info", "decode_samples", "decode_sample last"}},
      {"sample rate 0",
       'd',
       [](Bytes& b) { put_be(b, 0, 0, 4); },
       {"decode_info", "decode_samples", "decode_sample last"}},
      {"12 bits", 'd', [](Bytes& b) { put_be(b, 6, 12, 2); }, {"decode_info", "decode_samples", "decode_sample last"}},
      {"frames times channels is not the sample count",
       'd',
       [](Bytes& b) { put_be(b, 8, 2, 4); },
       {"decode_info", "decode_samples", "decode_sample last"}},
      {"sample count past the end",
       'd',
       [](Bytes& b) {
         // 4 frames of 2 channels agree with 8 samples, so the header is consistent in itself.
         // Only the length is wrong: 16 + 8 * 4 = 48 bytes are needed and 40 are there.
         put_be(b, 8, 4, 4);
         put_be(b, 12, 8, 4);
       },
       {"decode_info", "decode_samples", "decode_sample last"}},
      {"frame count wraps with channels",
       'd',
       [](Bytes& b) {
         put_be(b, 4, 2, 2);
         // 2 * 0x80000003 is 0x100000006, which is 6 in 32 bits and so equals the stored sample
         // count. The product has to be formed in 64 bits for this stream to be refused.
         put_be(b, 8, 0x80000003u, 4);
       },
       {"decode_info", "decode_samples", "decode_sample last"}},
      {"row count one more", 'm', [](Bytes& b) { put_be(b, 8, 3, 4); }, {"match_info", "match_row last"}},
      {"row count one less", 'm', [](Bytes& b) { put_be(b, 8, 1, 4); }, {"match_info", "match_row last"}},
      {"offset 2^32", 'm', [](Bytes& b) { put_be(b, 12 + 20 + 4, std::uint64_t{1} << 32, 8); }, {"match_row last"}},
      {"offset -2^63", 'm', [](Bytes& b) { put_be(b, 12 + 20 + 4, std::uint64_t{1} << 63, 8); }, {"match_row last"}},
  };
  for (const auto& c : cases) {
    Bytes s = valid(c.stream);
    c.edit(s);
    // The copy is made after the edit and has the exact size, so a reader that trusts an enlarged
    // count runs off the allocation.
    const Exact e(s, s.size());
    for (const auto& r : kReaders) {
      if (r.stream != c.stream) continue;
      bool refuses = false;
      // Matches by text. A name that fits no entry of kReaders is not reported, and the reader it
      // was meant for is then expected to succeed.
      for (const char* name : c.refusing) refuses = refuses || std::string(name) == r.name;
      bool wrote = !refuses;
      const std::int32_t status = r.read(e.data.get(), e.size, wrote);
      if (refuses) {
        EXPECT_EQ(status, -1) << c.name << ": " << r.name;
        EXPECT_FALSE(wrote) << c.name << ": " << r.name;
      } else {
        EXPECT_EQ(status, 0) << c.name << ": " << r.name;
      }
    }
  }
}

TEST(StreamReaders, RefuseAStreamOfAnotherKind) {
  // A 16-byte empty signature reads as no stream of the other kinds, and a
  // 12-byte empty match stream as no signature.
  const Bytes empty_signature(16, 0);
  // Read as a decode header, the zeros give a sample rate and a channel count of 0, both of which
  // are refused.
  EXPECT_EQ(vesk_audio_decode_info(empty_signature.data(), 16, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // Zeros also mean a row count of 0, for which a match stream is exactly 12 bytes long, so 16
  // bytes are too many.
  EXPECT_EQ(vesk_audio_match_info(empty_signature.data(), 16, nullptr, nullptr, nullptr), -1);
  const Bytes empty_match(12, 0);
  // Here the 12 bytes are shorter than the 16-byte signature header.
  EXPECT_EQ(vesk_audio_signature_info(empty_match.data(), 12, nullptr, nullptr, nullptr), -1);
}
