// SPDX-License-Identifier: MIT
#include "audio_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "reference/signature_stream.hpp"
#include "sharded_index.hpp"
#include "tool_files.hpp"
#include "vesk_audio/vesk_audio.h"

namespace {

using tooltest::ScratchDir;
using vesk::tool::Audio;
using vesk::tool::Fingerprint;

// Tests reading audio from files, memory and pipes, and fingerprinting it. Most matching tests
// share one setup: five synthetic references go into a ShardedIndex, an excerpt of one is written
// in some format, and its fingerprint must find that reference at the right offset. The other
// tests feed broken, short, misdescribed or shrinking input and check the failure text or the
// warning. Files live in a ScratchDir owned by each test, and the seeds are fixed so that the
// references and the excerpt can be regenerated wherever they are needed.
constexpr std::size_t kRefSamples = 20 * 44100;
constexpr std::uint64_t kSeeds[] = {11, 12, 13, 14, 15};
// An index into kSeeds and also the reference number the index must return, because
// add_references() files the seeds in this order.
constexpr std::size_t kQueryRef = 2;                 // the query is cut from seed 13
// 10940 samples in: five whole steps of 2048 and 700 more. The five steps are where the expected
// offset of -5 comes from.
constexpr std::size_t kQueryStart = 5 * 2048 + 700;  // not on a window boundary
constexpr std::size_t kQuerySamples = 8 * 44100;

// The excerpt ends at sample 10940 + 352800 = 363740, well inside the 882000 samples of the
// reference, so both iterators stay in range. Raising kQueryStart or kQuerySamples must keep it
// so.
std::vector<std::int32_t> query_excerpt() {
  const std::vector<std::int32_t> ref = tooltest::voices(kSeeds[kQueryRef], kRefSamples);
  return {ref.begin() + kQueryStart, ref.begin() + kQueryStart + kQuerySamples};
}

// Copies a buffer the library allocated and gives it back with its length. The pointer is dead
// afterwards, so each call needs a fresh buffer.
std::vector<std::uint8_t> owned(std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> v(p, p + n);
  vesk_audio_free(p, n);
  return v;
}

// Expects an empty index: only then do the reference numbers equal the positions in kSeeds.
void add_references(vesk::tool::ShardedIndex& index) {
  for (std::uint64_t seed : kSeeds) index.add(vesk::peaks::signature(tooltest::voices(seed, kRefSamples), 1).value());
}

// The excerpt as a 16-bit stereo WAV file.
std::string excerpt_wav(const ScratchDir& dir) {
  const std::string wav = dir.file("excerpt.wav");
  tooltest::write_audio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, tooltest::spread(query_excerpt(), 2));
  return wav;
}

// Converts a file with the ffmpeg program; its output options in `args`.
void ffmpeg(const std::string& in, const std::string& args, const std::string& out) {
  // The paths are quoted, but the options are not, so the shell splits them into words. They come
  // after the first input, which lets a case add a second -i of its own.
  const std::string cmd = "ffmpeg -v error -y -i '" + in + "' " + args + " '" + out + "'";
  // ASSERT_EQ works only in a function returning void, and a failure leaves this helper alone; the
  // calling test runs on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// One row of the format table. The first five fields say what to write and what description to
// expect; exact and library_route choose which extra checks the row gets.
struct FormatCase {
  const char* name;
  int sf_format;
  int rate;
  int channels;
  const char* format_text;
  // For lossless files read at 44.1 kHz by libsndfile: the sample each
  // written 32-bit sample must come back as. Null for the other files.
  std::int32_t (*exact)(std::int32_t);
  bool library_route;  // read by the library's own WAV reader
};

// The masks model what a narrower file can keep: 0x12345678 comes back as 0x12345600 from 24 bits
// and as 0x12340000 from 16. Rows at other rates have no exact check because resampling changes
// the sample values.
const FormatCase kFormats[] = {
    {"wav_44k_pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, "WAV PCM 16-bit", nullptr, true},
    {"wav_44k_float_stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, "WAV float 32-bit", nullptr, true},
    {"wav_48k_pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, "WAV PCM 16-bit", nullptr, false},
    {"wav_extensible_24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 44100, 2, "WAV PCM 24-bit",
     [](std::int32_t s) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(s) & 0xFFFFFF00u); }, false},
    {"flac_16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, "FLAC 16-bit",
     [](std::int32_t s) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(s) & 0xFFFF0000u); }, false},
    {"flac_24_48k", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 2, "FLAC 24-bit", nullptr, false},
    {"aiff_22k", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 22050, 1, "AIFF PCM 16-bit", nullptr, false},
    {"wav_8k_pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, "WAV PCM 16-bit", nullptr, false},
    {"ogg_vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, "Ogg Vorbis", nullptr, false},
    {"ogg_opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1, "Ogg Opus", nullptr, false},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, "MP3", nullptr, false},
};

// Every format is read at 44.1 kHz with its own description, and its
// fingerprint finds the excerpt's source at the excerpt's start.
TEST(AudioFile, EveryFormatFindsItsSourceAtTheRightTime) {
  // With two shards, reference 2 is stored in shard 0 under local id 1 and must come back as 1 * 2
  // + 0 = 2, so the merged numbering is tested as well.
  vesk::tool::ShardedIndex index(2);
  add_references(index);
  const std::vector<std::int32_t> excerpt = query_excerpt();
  ScratchDir dir;
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);  // no extension: content decides
    // The rate is changed before the channels are spread, and the result is kept because the exact
    // check compares against these very samples.
    const std::vector<std::int32_t> written = tooltest::spread(tooltest::at_rate(excerpt, c.rate), c.channels);
    tooltest::write_audio(path, c.sf_format, c.rate, c.channels, written);

    const vesk::Result<Audio> audio = vesk::tool::read_audio(path);
    ASSERT_TRUE(audio.ok()) << audio.error().text;
    const vesk::tool::AudioInfo& info = audio.value().info;
    EXPECT_EQ(info.format, c.format_text);
    EXPECT_EQ(info.source_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_NEAR(info.seconds, 8.0, 0.01);
    // The samples are interleaved, so the count is divided by the channels. The tolerance of 0.002
    // allows about 705 frames of the 352800 to be gained or lost by codecs and resampling.
    const double frames = static_cast<double>(audio.value().samples.size()) / c.channels;
    EXPECT_NEAR(frames, static_cast<double>(kQuerySamples), 0.002 * kQuerySamples);

    if (c.exact != nullptr) {
      // Must stop the test on a mismatch, since the loop below indexes both vectors by the length
      // of one.
      ASSERT_EQ(audio.value().samples.size(), written.size());
      for (std::size_t i = 0; i < written.size(); ++i) {
        ASSERT_EQ(audio.value().samples[i], c.exact(written[i])) << "sample " << i;
      }
    }
    const std::vector<std::uint8_t> bytes = tooltest::read_bytes(path);
    const vesk::Result<Fingerprint> fp = vesk::tool::fingerprint_file(path);
    ASSERT_TRUE(fp.ok()) << fp.error().text;
    EXPECT_EQ(fp.value().info.format, info.format);
    if (c.library_route) {
      // Byte for byte what the library itself reads and fingerprints.
      std::uint8_t* out = nullptr;
      std::size_t out_len = 0;
      // The library allocates the result and sets both out values; owned() frees it before the
      // same two variables are used again for the signature.
      ASSERT_EQ(vesk_audio_decode_wav(bytes.data(), bytes.size(), &out, &out_len), VESK_AUDIO_OK);
      const std::vector<std::uint8_t> decoded = owned(out, out_len);
      // The decoded buffer has 16 bytes ahead of its samples, then 4 bytes per sample. The size is
      // asserted first so that memcmp stays inside both buffers.
      ASSERT_EQ(decoded.size(), 16 + 4 * audio.value().samples.size());
      EXPECT_EQ(std::memcmp(decoded.data() + 16, audio.value().samples.data(), decoded.size() - 16), 0);
      ASSERT_EQ(vesk_audio_signature_wav(bytes.data(), bytes.size(), &out, &out_len), VESK_AUDIO_OK);
      // Our signature is serialised so that it can be compared with the library's as bytes.
      const vesk::Buffer ours = vesk::reference::signature_stream(fp.value().signature);
      EXPECT_EQ(owned(out, out_len), std::vector<std::uint8_t>(ours.begin(), ours.end()));
    } else {
      // The same as fingerprinting what read_audio gives.
      const vesk::peaks::Signature again =
          vesk::peaks::signature(audio.value().samples, audio.value().info.channels).value();
      EXPECT_EQ(fp.value().signature.peaks, again.peaks);
    }

    const std::vector<vesk::tool::Row> rows = index.match(fp.value().signature);
    // Two rows are required because the last check reads the runner-up.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].ref, kQueryRef);
    // The query's window 0 lies over the reference's window 5, and the offset counts from the
    // query back to the reference, hence the minus sign.
    EXPECT_EQ(rows[0].offset, -5);
    // The true source must score more than twice the next reference, so a narrow or lucky win
    // fails the test.
    EXPECT_GT(rows[0].score, 2 * rows[1].score);
  }
}

// The same bytes read from memory give what the file gives.
TEST(AudioFile, BytesReadLikeTheFile) {
  ScratchDir dir;
  const std::string path = dir.file("q");
  // 32000 Hz makes both routes resample, so the comparison covers more than the decoding.
  tooltest::write_audio(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 32000, 1, tooltest::at_rate(query_excerpt(), 32000));
  const std::vector<std::uint8_t> bytes = tooltest::read_bytes(path);
  const vesk::Result<Audio> a = vesk::tool::read_audio(path);
  const vesk::Result<Audio> b = vesk::tool::read_audio_bytes(bytes.data(), bytes.size());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().samples, b.value().samples);
  const vesk::Result<Fingerprint> fa = vesk::tool::fingerprint_file(path);
  const vesk::Result<Fingerprint> fb = vesk::tool::fingerprint_bytes(bytes.data(), bytes.size());
  ASSERT_TRUE(fa.ok() && fb.ok());
  EXPECT_EQ(fa.value().signature.peaks, fb.value().signature.peaks);
}

// Two seconds of mono audio in the wanted format, returned as file bytes so that a test can cut or
// patch them. Each call overwrites the same scratch file.
std::vector<std::uint8_t> wav_bytes(const ScratchDir& dir, int format, int rate) {
  const std::string path = dir.file("whole");
  tooltest::write_audio(path, format, rate, 1, tooltest::voices(3, 2 * 44100));
  return tooltest::read_bytes(path);
}

// Keeps the leading share of the bytes, so the header survives and still announces the full
// length. A share of 1.0 leaves the file whole.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> b, double keep) {
  b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * keep));
  return b;
}

// The input is made by a function, not stored, because the table is built before the scratch
// directory exists.
struct BadCase {
  const char* name;
  std::function<std::string(const ScratchDir&)> make;  // returns the path to read
  const char* reason;                                  // part of the failure text
};

std::string put(const ScratchDir& dir, const char* name, const std::vector<std::uint8_t>& bytes) {
  tooltest::write_bytes(dir.file(name), bytes);
  return dir.file(name);
}

// Every bad input fails with its reason, the same way for reading and
// fingerprinting, and never reads past what is there.
TEST(AudioFile, BadInputsSayWhy) {
  const std::string text = "this is not audio\n";
  const std::vector<BadCase> cases = {
      {"missing", [](const ScratchDir& d) { return d.file("nothing-here.wav"); }, "no such file"},
      {"empty", [](const ScratchDir& d) { return put(d, "empty.wav", {}); }, "empty file"},
      {"directory", [](const ScratchDir& d) { return d.path().string(); }, "is a directory"},
      {"text named .wav",
       [&](const ScratchDir& d) { return put(d, "notes.wav", std::vector<std::uint8_t>(text.begin(), text.end())); },
       "not an audio file"},
      {"riff header only",
       [](const ScratchDir& d) {
         // The size field of 4 covers just the WAVE tag, so the header agrees with itself but has
         // no format or data chunk.
         return put(d, "head.wav", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
       },
       "not an audio file"},
      {"random bytes",
       [](const ScratchDir& d) {
         std::vector<std::uint8_t> b(3u << 20);
         std::uint64_t x = 88172645463325252ull;
         // A xorshift generator with a fixed start gives the same noise on every run. The comma
         // operators keep all four steps in the one loop body.
         for (auto& v : b) x ^= x << 13, x ^= x >> 7, x ^= x << 17, v = static_cast<std::uint8_t>(x);
         return put(d, "noise.mp3", b);
       },
       "not an audio file"},
      {"zeros", [](const ScratchDir& d) { return put(d, "zeros.ogg", std::vector<std::uint8_t>(3u << 20)); },
       "not an audio file"},
      {"wav with zero channels",
       [](const ScratchDir& d) {
         std::vector<std::uint8_t> b = wav_bytes(d, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
         // Byte 22 follows 12 bytes of RIFF header, 8 of chunk header and the 2-byte format tag.
         b[22] = 0;  // the format chunk's channel count
         b[23] = 0;
         return put(d, "zero.wav", b);
       },
       "bad WAV file: bad value: zero channels"},
  };
  ScratchDir dir;
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(dir);
    const vesk::Result<Audio> audio = vesk::tool::read_audio(path);
    ASSERT_FALSE(audio.ok());
    EXPECT_NE(audio.error().text.find(c.reason), std::string::npos) << audio.error().text;
    const vesk::Result<Fingerprint> fp = vesk::tool::fingerprint_file(path);
    ASSERT_FALSE(fp.ok());
    // Both entry points must give the same words, not merely both fail.
    EXPECT_EQ(fp.error().text, audio.error().text);
  }
}

// A float file at another rate holding NaN: the resampled NaN reads as 0,
// as the library's own reader reads it, never as whatever the conversion of
// NaN to an integer happens to give.
TEST(AudioFile, NanInAResampledFloatFileReadsAsZero) {
  // A 44-byte header for mono float samples. The byte rate is 48000 * 8 = 384000, and the two zero
  // length fields, at 4 and 40, are filled in once the data size is known.
  std::vector<std::uint8_t> wav = {'R',  'I',  'F', 'F', 0,  0,    0,    0, 'W', 'A', 'V', 'E',
                                   'f',  'm',  't', ' ', 16, 0,    0,    0, 3,   0,   1,   0,
                                   0x80, 0xBB, 0,   0,   0,  0xDC, 0x05, 0, 8,   0,   64,  0,  // float64, 48000 Hz
                                   'd',  'a',  't', 'a', 0,  0,    0,    0};
  constexpr std::uint32_t kFrames = 4800;
  const double nan = std::nan("");
  std::uint8_t bits[8];
  std::memcpy(bits, &nan, 8);
  for (std::uint32_t i = 0; i < kFrames; ++i) wav.insert(wav.end(), bits, bits + 8);
  const std::uint32_t data = 8 * kFrames;
  // The RIFF length leaves out its own first 8 bytes: 44 + data - 8, so 38400 bytes of data give
  // 38436.
  const std::uint32_t riff = data + 36;
  for (int k = 0; k < 4; ++k) {
    wav[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(riff >> (8 * k));
    wav[40 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(data >> (8 * k));
  }
  const vesk::Result<Audio> audio = vesk::tool::read_audio_bytes(wav.data(), wav.size());
  ASSERT_TRUE(audio.ok()) << audio.error().text;
  EXPECT_EQ(audio.value().info.source_rate, 48000u);
  // Without this an empty result would pass, as the loop below would check nothing.
  ASSERT_FALSE(audio.value().samples.empty());
  for (const std::int32_t s : audio.value().samples) ASSERT_EQ(s, 0);
}

TEST(AudioFile, UnreadableFileSaysSo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ScratchDir dir;
  const std::string path = dir.file("locked.wav");
  // The contents are valid audio, so the permissions are the one reason left for the read to fail.
  tooltest::write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, tooltest::voices(1, 44100));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const vesk::Result<Audio> audio = vesk::tool::read_audio(path);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().text, "cannot open: Permission denied");
}

// Formats only FFmpeg reads, made from the excerpt by the ffmpeg program: each
// is found at the excerpt's start. The VBR MP3 has no Xing header, so no
// length to trust; the video file's audio is its second stream.
// The references, the excerpt as a 16-bit stereo WAV file, and the ffmpeg
// program to turn it into other formats.
class FfmpegExcerpt : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each gets its own index and directory. If the program
  // is not there, the fatal failure keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(std::system("ffmpeg -version > /dev/null 2>&1"), 0) << "the ffmpeg program is needed (Debian ffmpeg)";
    add_references(index);
    wav = excerpt_wav(dir);
  }
  vesk::tool::ShardedIndex index{2};
  ScratchDir dir;
  std::string wav;
};

TEST_F(FfmpegExcerpt, FormatsFindTheirSourceAtTheRightTime) {
  struct Case {
    const char* name;
    const char* args;  // ffmpeg output options
    const char* format;
  };
  // The video case adds an endless generated picture as a second input; -shortest ends the file
  // with the audio, and the two -map options put the picture ahead of the sound.
  const Case cases[] = {
      {"aac.m4a", "-c:a aac -b:a 128k", "MP4 AAC"},
      {"alac.m4a", "-c:a alac", "MP4 ALAC 16-bit"},
      {"x.wma", "-c:a wmav2", "ASF WMA"},
      {"opus.webm", "-c:a libopus", "Matroska Opus"},
      {"x.ac3", "-c:a ac3", "AC-3"},
      {"video.mp4", "-f lavfi -i testsrc=size=32x32:rate=5 -shortest -map 1:v -map 0:a -c:v mpeg4 -c:a aac", "MP4 AAC"},
      {"vbr.mp3", "-c:a libmp3lame -q:a 4 -write_xing 0", "MP3"},
      {"x.ogg", "-c:a libvorbis", "Ogg Vorbis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(c.name);
    ffmpeg(wav, c.args, out);
    const vesk::Result<Fingerprint> fp = vesk::tool::fingerprint_file(out);
    ASSERT_TRUE(fp.ok()) << fp.error().text;
    EXPECT_EQ(fp.value().info.format, c.format);
    EXPECT_EQ(fp.value().info.channels, 2);
    EXPECT_NEAR(fp.value().info.seconds, 8.0, 0.1);
    // A container that merely estimates its length must not be reported as cut short.
    EXPECT_EQ(fp.value().info.warning, "");
    const std::vector<vesk::tool::Row> rows = index.match(fp.value().signature);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].ref, kQueryRef);
    // Lossy encoders add delay and padding, which can push the excerpt across a window boundary,
    // so one window either way is accepted.
    EXPECT_NEAR(static_cast<double>(rows[0].offset), -5.0, 1.0);
    EXPECT_GT(rows[0].score, 2 * rows[1].score);
  }
}

// A file short of what its header says is read to its real end with a
// warning, not refused; a whole file has no warning.
TEST(AudioFile, ShortFilesAreReadToTheirEndWithAWarning) {
  ScratchDir dir;
  struct Case {
    const char* name;
    int format;
    int rate;
    double keep;
    bool warns;  // an Ogg file's length is read from its last page: a cut one tells nothing is missing
  };
  // The cases cover both WAV at 44100 Hz and WAV that needs resampling. The whole file is the
  // control: it shows that the warning comes from the cut.
  const Case cases[] = {{"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 0.5, true},
                        {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 0.6, true},
                        {"cut48.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 0.6, true},
                        {"cut.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 0.9, false},
                        {"whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put(dir, c.name, cut(wav_bytes(dir, c.format, c.rate), c.keep));
    const vesk::Result<Audio> audio = vesk::tool::read_audio(path);
    ASSERT_TRUE(audio.ok()) << audio.error().text;
    const double seconds = audio.value().info.seconds;
    // The source lasts 2 seconds, so a file cut to 0.6 must give more than 1.2 - 0.6 = 0.6
    // seconds. The margin leaves room for a last block that cannot be decoded.
    EXPECT_GT(seconds, 2.0 * c.keep - 0.6);
    // The files are mono, so samples equal frames, at 44100 a second even for the 48000 Hz source.
    EXPECT_NEAR(static_cast<double>(audio.value().samples.size()), seconds * 44100, 0.01 * seconds * 44100);
    if (c.warns) {
      EXPECT_NE(audio.value().info.warning.find("shorter than its header says"), std::string::npos)
          << audio.value().info.warning;
    } else {
      EXPECT_EQ(audio.value().info.warning, "");
    }
  }
}

// Headers that lie about rate, channels or layout are refused before any
// decoding, naming what is wrong, however the input arrives.
TEST(AudioFile, HostileHeadersAreRefusedWithTheirReason) {
  // Builds a complete WAV file around the given format fields, with 20000 bytes of data, so that
  // the fields under test are what is wrong with it.
  const auto wav = [](std::uint32_t rate, std::uint16_t channels, std::uint16_t tag, std::uint16_t bits) {
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};
    // Appends the low n bytes of v, lowest first, as WAV stores numbers: 44100, which is 0xAC44,
    // becomes 44 AC.
    const auto le = [&b](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits / 8));
    // The byte rate is computed in 32 bits and wraps for the 4 GHz case: 4000000000 * 4 is stored
    // as 3115098112. Unsigned wrapping is well defined, and the rate field itself stays intact.
    le(tag, 2), le(channels, 2), le(rate, 4), le(rate * align, 4), le(align, 2), le(bits, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    le(20000, 4);
    for (int i = 0; i < 20000; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    for (int k = 0; k < 4; ++k) b[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(riff >> (8 * k));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  // 999 Hz sits just under the lowest accepted rate of 1000, and 400000 Hz lies above the highest,
  // 384000.
  const Case cases[] = {
      {"10 Hz", wav(10, 1, 1, 16), "unsupported sample rate: 10 Hz"},
      {"1 Hz", wav(1, 2, 1, 16), "unsupported sample rate: 1 Hz"},
      {"999 Hz", wav(999, 1, 1, 16), "unsupported sample rate: 999 Hz"},
      {"400 kHz", wav(400000, 1, 1, 16), "unsupported sample rate: 400000 Hz"},
      {"4 GHz", wav(4000000000u, 1, 3, 32), "unsupported sample rate: 4000000000 Hz"},
      {"zero channels", wav(44100, 0, 1, 16), "zero channels"},
      {"riff header only", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not an audio file"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vesk::Result<Audio> audio = vesk::tool::read_audio_bytes(c.bytes.data(), c.bytes.size());
    ASSERT_FALSE(audio.ok());
    EXPECT_NE(audio.error().text.find(c.reason), std::string::npos) << audio.error().text;
    const std::string path = put(dir, "hostile.wav", c.bytes);
    // The same bytes now arrive through a file and a different entry point, and must fail with
    // identical text.
    const vesk::Result<Fingerprint> fp = vesk::tool::fingerprint_file(path);
    ASSERT_FALSE(fp.ok());
    EXPECT_EQ(fp.error().text, audio.error().text);
  }
}

// A pipe read as it comes: every container FFmpeg demuxes from a pipe, and
// WAV whose lengths are 0, 0xFFFFFFFF or an estimate past the end, all give
// the signature of the whole excerpt. A 44.1 kHz WAV stream keeps the
// library's sample conversion: its signature equals the file's.
TEST_F(FfmpegExcerpt, StreamsInEveryContainer) {
  const std::vector<std::uint8_t> file = tooltest::read_bytes(wav);
  const Fingerprint whole = vesk::tool::fingerprint_file(wav).value();
  // Bytes 40 to 43 hold the data length when a 16-byte format chunk is followed directly by the
  // data chunk. Each call patches a fresh copy, so the cases do not affect one another.
  const auto with_length = [&file](std::uint32_t len) {
    std::vector<std::uint8_t> b = file;
    for (int k = 0; k < 4; ++k) b[40 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(len >> (8 * k));
    return b;
  };
  const auto converted = [&](const char* name, const char* args) {
    ffmpeg(wav, args, dir.file(name));
    return tooltest::read_bytes(dir.file(name));
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool same_as_file;
  };
  // The four WAV streams carry the same samples and must give the file's exact signature, whatever
  // length they claim. The converted ones are held only to finding the right reference near the
  // right offset.
  const Case cases[] = {{"wav", file, true},
                        {"wav length 0", with_length(0), true},
                        {"wav length 0xFFFFFFFF", with_length(0xFFFFFFFFu), true},
                        {"wav length past the end", with_length(static_cast<std::uint32_t>(file.size() + 9000)), true},
                        {"mp3", converted("x.mp3", "-c:a libmp3lame"), false},
                        {"ogg", converted("x.ogg", "-c:a libvorbis"), false},
                        {"flac", converted("x.flac", "-c:a flac"), false},
                        {"wav 48 kHz", converted("x48.wav", "-ar 48000"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    // Copies at most 1000 bytes a call and moves at forward. Once everything is handed out n is 0,
    // which tells the reader that the stream has ended.
    const vesk::tool::Pull pull = [&](std::uint8_t* buf, std::size_t len) -> long {
      const std::size_t n = std::min({len, c.bytes.size() - at, std::size_t{1000}});  // a pipe's small reads
      std::memcpy(buf, c.bytes.data() + at, n);
      at += n;
      return static_cast<long>(n);
    };
    const vesk::Result<Fingerprint> fp = vesk::tool::fingerprint_stream(pull);
    ASSERT_TRUE(fp.ok()) << fp.error().text;
    EXPECT_NEAR(fp.value().info.seconds, 8.0, 0.1);
    if (c.same_as_file) {
      EXPECT_EQ(fp.value().signature.frames, whole.signature.frames);
      EXPECT_EQ(fp.value().signature.peaks, whole.signature.peaks);
    }
    const std::vector<vesk::tool::Row> rows = index.match(fp.value().signature);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].ref, kQueryRef);
    EXPECT_NEAR(static_cast<double>(rows[0].offset), -5.0, 1.0);
  }
}

// Raw PCM of a given layout reads like the same samples in a WAV file.
TEST(AudioFile, RawPcmOfAGivenLayout) {
  const std::vector<std::int32_t> mono = query_excerpt();
  std::vector<std::uint8_t> raw;
  for (const std::int32_t v : mono) {
    // Takes the top 16 bits, so 0x12345678 becomes 0x1234 and is written to both channels as 34
    // 12.
    const auto s = static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) >> 16);
    for (int ch = 0; ch < 2; ++ch)
      raw.push_back(static_cast<std::uint8_t>(s)), raw.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  std::size_t at = 0;
  const vesk::tool::Pull pull = [&](std::uint8_t* buf, std::size_t len) -> long {
    // 777 is not a multiple of the 4-byte frame: the first read ends one byte into a frame, so the
    // decoder has to carry the remainder over to the next read.
    const std::size_t n = std::min({len, raw.size() - at, std::size_t{777}});
    std::memcpy(buf, raw.data() + at, n);
    at += n;
    return static_cast<long>(n);
  };
  const vesk::tool::RawLayout layout = vesk::tool::parse_raw_layout("s16le:2:44100").value();
  // Gathers the signature while decode_raw() pushes samples into it; finish() is called only after
  // the decoding has succeeded.
  vesk::tool::SignatureSink sink;
  const auto info = vesk::tool::decode_raw(pull, layout, sink);
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info.value().channels, 2);
  const auto sig = sink.finish().value();
  // The samples as 16 bits can hold them, with the low half cleared, so that both sides are built
  // from equal values.
  std::vector<std::int32_t> want(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i)
    want[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(mono[i]) & 0xFFFF0000u);
  // Both channels are identical, so the stereo stream must give the same peaks as the mono
  // samples.
  EXPECT_EQ(sig.peaks, vesk::peaks::signature(want, 1).value().peaks);
  // In turn: no rate, an unknown sample format, zero channels, a rate under the minimum and a
  // channel count that is not a number.
  for (const char* bad : {"s16le:2", "s17le:2:44100", "s16le:0:44100", "s16le:2:10", "s16le:x:44100"})
    EXPECT_FALSE(vesk::tool::parse_raw_layout(bad).ok()) << bad;
}

// A file that shrinks while it is read ends with an error for that file; the
// process lives on. The sink cuts the file to a tenth once reading is under
// way.
TEST(AudioFile, FileThatShrinksWhileReadIsAnError) {
  ScratchDir dir;
  for (const int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16}) {
    SCOPED_TRACE(format);
    const std::string path = dir.file("shrinks");
    // Forty seconds of 16-bit mono is about 3.5 MB as WAV, so plenty is still unread when the
    // first samples reach the sink.
    tooltest::write_audio(path, format, 44100, 1, tooltest::voices(5, 40 * 44100));
    class Truncating final : public vesk::tool::AudioSink {
     public:
      explicit Truncating(std::string path) : path_(std::move(path)) {}
      vesk::Result<bool> begin(const vesk::tool::AudioInfo&) override { return true; }
      bool samples(const std::int32_t*, std::size_t) override {
        // Cuts the file to 4096 bytes from inside the decoding. done_ is set only when truncate()
        // succeeds, so a failed attempt is repeated at the next block.
        if (!done_) done_ = ::truncate(path_.c_str(), 4096) == 0;
        // Asking for more keeps the sink from ending the read itself; the error has to come from
        // the reader meeting the missing data.
        return true;
      }

     private:
      std::string path_;
      bool done_ = false;
    } sink(path);
    const auto info = vesk::tool::decode_file(path, sink);
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error().text.find("shrank"), std::string::npos) << info.error().text;
  }
}

}  // namespace
