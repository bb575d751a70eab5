// SPDX-License-Identifier: MIT
#include "audio_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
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

constexpr std::size_t kRefSamples = 20 * 44100;
constexpr std::uint64_t kSeeds[] = {11, 12, 13, 14, 15};
constexpr std::size_t kQueryRef = 2;                 // the query is cut from seed 13
constexpr std::size_t kQueryStart = 5 * 2048 + 700;  // not on a window boundary
constexpr std::size_t kQuerySamples = 8 * 44100;

std::vector<std::int32_t> query_excerpt() {
  const std::vector<std::int32_t> ref = tooltest::voices(kSeeds[kQueryRef], kRefSamples);
  return {ref.begin() + kQueryStart, ref.begin() + kQueryStart + kQuerySamples};
}

std::vector<std::uint8_t> owned(std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> v(p, p + n);
  vesk_audio_free(p, n);
  return v;
}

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

const FormatCase kFormats[] = {
    {"wav_44k_pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, "WAV PCM 16-bit", nullptr, true},
    {"wav_44k_float_stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, "WAV float 32-bit", nullptr, true},
    {"wav_48k_pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, "WAV PCM 16-bit", nullptr, false},
    {"wav_extensible_24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 44100, 2, "WAV extensible PCM 24-bit",
     [](std::int32_t s) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(s) & 0xFFFFFF00u); }, false},
    {"flac_16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, "FLAC 16-bit",
     [](std::int32_t s) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(s) & 0xFFFF0000u); }, false},
    {"flac_24_48k", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 2, "FLAC 24-bit", nullptr, false},
    {"aiff_22k", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 22050, 1, "AIFF PCM 16-bit", nullptr, false},
    {"ogg_vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, "Ogg Vorbis", nullptr, false},
    {"ogg_opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1, "Ogg Opus", nullptr, false},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, "MP3", nullptr, false},
};

// Every format is read at 44.1 kHz with its own description, and its
// fingerprint finds the excerpt's source at the excerpt's start.
TEST(AudioFile, EveryFormatFindsItsSourceAtTheRightTime) {
  vesk::tool::ShardedIndex index(2);
  for (std::uint64_t seed : kSeeds) {
    index.add(vesk::peaks::signature(tooltest::voices(seed, kRefSamples), 1).value());
  }
  const std::vector<std::int32_t> excerpt = query_excerpt();
  ScratchDir dir;
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);  // no extension: content decides
    const std::vector<std::int32_t> written = tooltest::spread(tooltest::at_rate(excerpt, c.rate), c.channels);
    tooltest::write_audio(path, c.sf_format, c.rate, c.channels, written);

    const vesk::Result<Audio> audio = vesk::tool::read_audio(path);
    ASSERT_TRUE(audio.ok()) << audio.error().text;
    const vesk::tool::AudioInfo& info = audio.value().info;
    EXPECT_EQ(info.format, c.format_text);
    EXPECT_EQ(info.source_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_NEAR(info.seconds, 8.0, 0.01);
    const double frames = static_cast<double>(audio.value().samples.size()) / c.channels;
    EXPECT_NEAR(frames, static_cast<double>(kQuerySamples), 0.002 * kQuerySamples);

    if (c.exact != nullptr) {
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
      ASSERT_EQ(vesk_audio_decode_wav(bytes.data(), bytes.size(), &out, &out_len), VESK_AUDIO_OK);
      const std::vector<std::uint8_t> decoded = owned(out, out_len);
      ASSERT_EQ(decoded.size(), 16 + 4 * audio.value().samples.size());
      EXPECT_EQ(std::memcmp(decoded.data() + 16, audio.value().samples.data(), decoded.size() - 16), 0);
      ASSERT_EQ(vesk_audio_signature_wav(bytes.data(), bytes.size(), &out, &out_len), VESK_AUDIO_OK);
      const vesk::Buffer ours = vesk::reference::signature_stream(fp.value().signature);
      EXPECT_EQ(owned(out, out_len), std::vector<std::uint8_t>(ours.begin(), ours.end()));
    } else {
      // The same as fingerprinting what read_audio gives.
      const vesk::peaks::Signature again =
          vesk::peaks::signature(audio.value().samples, audio.value().info.channels).value();
      EXPECT_EQ(fp.value().signature.peaks, again.peaks);
    }

    const std::vector<vesk::tool::Row> rows = index.match(fp.value().signature);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].ref, kQueryRef);
    EXPECT_EQ(rows[0].offset, -5);
    EXPECT_GT(rows[0].score, 2 * rows[1].score);
  }
}

// The same bytes read from memory give what the file gives.
TEST(AudioFile, BytesReadLikeTheFile) {
  ScratchDir dir;
  const std::string path = dir.file("q");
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

std::vector<std::uint8_t> wav_bytes(const ScratchDir& dir, int format, int rate) {
  const std::string path = dir.file("whole");
  tooltest::write_audio(path, format, rate, 1, tooltest::voices(3, 2 * 44100));
  return tooltest::read_bytes(path);
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> b, double keep) {
  b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * keep));
  return b;
}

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
      {"truncated wav 44.1 kHz",
       [](const ScratchDir& d) {
         return put(d, "cut.wav", cut(wav_bytes(d, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100), 0.6));
       },
       "truncated: data chunk"},
      {"truncated wav 48 kHz",
       [](const ScratchDir& d) {
         return put(d, "cut48.wav", cut(wav_bytes(d, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000), 0.6));
       },
       "truncated: data chunk"},
      {"truncated extensible wav",
       [](const ScratchDir& d) {
         return put(d, "cutx.wav", cut(wav_bytes(d, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 44100), 0.6));
       },
       "truncated: data chunk"},
      {"truncated flac",
       [](const ScratchDir& d) {
         return put(d, "cut.flac", cut(wav_bytes(d, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100), 0.5));
       },
       "truncated"},
      {"riff header only",
       [](const ScratchDir& d) {
         return put(d, "head.wav", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
       },
       "no format chunk"},
      {"wav with zero channels",
       [](const ScratchDir& d) {
         std::vector<std::uint8_t> b = wav_bytes(d, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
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
    EXPECT_EQ(fp.error().text, audio.error().text);
  }
}

TEST(AudioFile, UnreadableFileSaysSo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ScratchDir dir;
  const std::string path = dir.file("locked.wav");
  tooltest::write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, tooltest::voices(1, 44100));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const vesk::Result<Audio> audio = vesk::tool::read_audio(path);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().text, "cannot open: Permission denied");
}

}  // namespace
