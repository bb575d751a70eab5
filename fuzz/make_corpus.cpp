// SPDX-License-Identifier: MIT
// Writes the fuzz seed corpus into the directory given as the only argument,
// one subdirectory per input kind: wav/ (small valid and invalid WAV files),
// pcm/ (signature_pcm inputs), index/ (index_match inputs) and sigstream/
// (stored signature streams, valid and broken) and library/ (rows for a
// reference library).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vesk_audio/vesk_audio.h"
#include "wav_builder.hpp"

using wavb::Bytes;
using wavb::File;
using wavb::Fmt;

namespace {

// A tone of `frames` frames at full scale for the given depth, so that a
// 44100 Hz seed gives the signature real peaks.
Bytes tone(const Fmt& f, std::size_t frames) {
  Bytes b;
  for (std::size_t j = 0; j < frames; ++j) {
    // The two amplitudes sum to 0.9, which keeps the scaled integer below within int32_t.
    const double x = 0.6 * std::sin(0.07 * static_cast<double>(j)) + 0.3 * std::sin(0.31 * static_cast<double>(j));
    // The channels of a frame carry the same sample, interleaved, so the result holds frames *
    // channels samples.
    for (std::size_t c = 0; c < f.channels; ++c) {
      if (f.tag == 3 && f.bits == 32) {
        const Bytes s = wavb::f32({static_cast<float>(x)});
        b.insert(b.end(), s.begin(), s.end());
      } else if (f.tag == 3) {
        const Bytes s = wavb::f64({x});
        b.insert(b.end(), s.begin(), s.end());
      } else {
        const auto v = static_cast<std::int32_t>(x * 2147483647.0);
        // Keeps the top f.bits bits of the 32-bit sample. Shifting the unsigned copy fills with
        // zeros: for 16 bits, -65536 is 0xFFFF0000 and becomes 0xFFFF, which is -1 at that depth.
        // The depth must be 1 to 32, since a shift by 32 is undefined.
        const std::uint32_t u = static_cast<std::uint32_t>(v) >> (32 - f.bits);
        // WAV stores 8-bit samples unsigned around 0x80, so flipping the top bit turns signed 0
        // into 0x80 and -128 into 0.
        wavb::put_le(b, f.bits == 8 ? u ^ 0x80u : u, f.bits / 8);
      }
    }
  }
  return b;
}

// Pairs a file stem with the bytes of one WAV file. Refusal cases differ from a well-formed file
// in a single respect where possible, so that a reader gets as far as the check concerned.
std::vector<std::pair<std::string, Bytes>> seeds() {
  const Bytes some = tone(Fmt{}, 24);
  Bytes header = File().bytes();
  Bytes short_header = header;
  short_header.pop_back();
  Bytes rifx = header;
  // The fourth byte turns the RIFF tag into RIFX, the big-endian variant.
  rifx[3] = 'X';
  Bytes avi = header;
  // Offset 8 is where the WAVE form type starts.
  avi[8] = 'A';
  Bytes fmt14 = Fmt{}.payload();
  // A plain PCM fmt payload takes 16 bytes; cutting it to 14 removes the bits-per-sample field.
  fmt14.resize(14);
  Fmt extended;
  extended.extra = 24;

  // Stems must be distinct, because write_all() would overwrite the earlier file of a pair with
  // equal names. Where a seed passes the same Fmt to simple() and tone(), the samples match the
  // header. In partial_frame a stereo 16-bit frame takes 4 bytes, so its 7 bytes are one frame and
  // 3 left over.
  std::vector<std::pair<std::string, Bytes>> s = {
      {"pcm8_mono", wavb::simple(Fmt{1, 1, 8000, 8}, tone(Fmt{1, 1, 8000, 8}, 40))},
      {"pcm16_stereo", wavb::simple(Fmt{1, 2, 22050, 16}, tone(Fmt{1, 2, 22050, 16}, 30))},
      {"pcm24_mono", wavb::simple(Fmt{1, 1, 48000, 24}, tone(Fmt{1, 1, 48000, 24}, 30))},
      {"pcm32_3ch", wavb::simple(Fmt{1, 3, 96000, 32}, tone(Fmt{1, 3, 96000, 32}, 10))},
      {"float32_stereo", wavb::simple(Fmt{3, 2, 44100, 32}, wavb::f32({0.1f, -1.5f, 1.0f, -0.0f, 0x1p-32f, -1.0f}))},
      {"float64_mono", wavb::simple(Fmt{3, 1, 32000, 64}, wavb::f64({0.5, -0.25, 1e300, -1e-300}))},
      {"pcm16_44100_windows", wavb::simple(Fmt{}, tone(Fmt{}, 8192))},
      {"float32_44100_window", wavb::simple(Fmt{3, 1, 44100, 32}, tone(Fmt{3, 1, 44100, 32}, 4200))},
      {"data_before_fmt", File().data(some).fmt(Fmt{}).bytes()},
      {"odd_chunk_padded", File().chunk("LIST", {1, 2, 3}).fmt(Fmt{}).data(some).bytes()},
      {"odd_data_unpadded", File().fmt(Fmt{1, 1, 8000, 8}).data({1, 2, 3}, false).bytes()},
      {"fmt_extension", File().fmt(extended).data(some).bytes()},
      {"two_fmt_two_data", File().fmt(Fmt{}).fmt(Fmt{9}).data(some).data({1, 2}).bytes()},
      {"junk_after_both", File().fmt(Fmt{}).data(some).lying("junk", 0xFFFFFFFFu).bytes()},
      {"riff_size_zero", File().fmt(Fmt{}).data(some).riff_size(0).bytes()},
      {"partial_frame", wavb::simple(Fmt{1, 2, 44100, 16}, {1, 0, 2, 0, 3, 0, 4})},
      {"empty_data", wavb::simple(Fmt{}, {})},
      {"empty", {}},
      {"short_header", short_header},
      {"rifx", rifx},
      {"not_wave", avi},
      {"header_only", header},
      {"data_past_end", File().fmt(Fmt{}).lying("data", 0xFFFFFFFFu, some).bytes()},
      {"fmt_14", File().chunk("fmt ", fmt14).data(some).bytes()},
      {"tag_extensible", wavb::simple(Fmt{0xFFFE}, some)},
      {"pcm12", wavb::simple(Fmt{1, 1, 44100, 12, 2}, some)},
      {"zero_channels", wavb::simple(Fmt{1, 0, 44100, 16, 0}, some)},
      {"zero_rate", wavb::simple(Fmt{1, 1, 0, 16}, some)},
      {"block_align_wrong", wavb::simple(Fmt{1, 2, 44100, 24, 8}, some)},
      {"fmt_only", File().fmt(Fmt{}).bytes()},
      {"data_only", File().data(some).bytes()},
      {"fmt_and_fragment", File().fmt(Fmt{}).raw({'d', 'a', 't', 'a', 9}).bytes()},
  };
  return s;
}

// signature_pcm_fuzz inputs: a channel byte (high bit: 4 raw bytes follow),
// a repeat byte, then PCM bytes.
std::vector<std::pair<std::string, Bytes>> pcm_seeds() {
  const Bytes tone16 = tone(Fmt{1, 1, 44100, 32}, 256);  // 1 KiB of 32-bit samples
  const auto with = [&](Bytes head, const Bytes& body) {
    head.insert(head.end(), body.begin(), body.end());
    return head;
  };
  // After 0x80 the channel count follows low byte first: FF FF 00 00 is 65535 and 00 00 01 00 is
  // 65536, one more than 16 bits hold. The last head byte is the repeat byte.
  return {
      {"mono_3_windows", with({1, 31}, tone16)},
      {"stereo", with({2, 31}, tone16)},
      {"five_channels", with({5, 20}, tone16)},
      {"channels_65535", with({0x80, 0xFF, 0xFF, 0, 0, 0}, tone16)},
      {"channels_65536", with({0x80, 0, 0, 1, 0, 0}, tone16)},
      {"channels_0", with({0, 3}, tone16)},
      {"odd_length", with({1, 0}, Bytes(tone16.begin(), tone16.begin() + 7))},
      {"partial_frame", with({3, 0}, Bytes(tone16.begin(), tone16.begin() + 8))},
      {"empty_clip", {1, 0}},
  };
}

// index_match_fuzz inputs: signatures of (count, then step and band bytes).
std::vector<std::pair<std::string, Bytes>> index_seeds() {
  Bytes two_refs = {4, 1, 3, 2, 7, 0, 3, 1, 9, 3, 1, 3, 0, 7, 5, 9, 4, 0, 3, 2, 7, 1, 3};
  // Steps add up to window numbers: the reference has peaks at 768, 769 and 2097921 (0xF3 steps
  // 768, 0xFF steps 2097152), the query at 0, 2 and 258.
  Bytes wide = {3, 0xF3, 5, 1, 5, 0xFF, 5, 3, 0, 5, 2, 5, 0xF1, 5};
  // Band 63 occurs in the reference but not in the query, while bands 60 and 2 occur in both.
  Bytes bands_past_58 = {3, 1, 60, 1, 63, 1, 2, 2, 1, 60, 1, 2};
  // Two identical references and a query equal to them, so the ranking has to order equal scores.
  Bytes ties = {2, 0, 1, 2, 1, 2, 0, 1, 2, 1, 2, 0, 1, 2, 1};
  return {{"two_refs", two_refs}, {"wide_offsets", wide}, {"bands_past_58", bands_past_58}, {"ties", ties}};
}

// Stored signature streams: real ones from the library, and broken copies.
std::vector<std::pair<std::string, Bytes>> sigstream_seeds() {
  std::vector<std::pair<std::string, Bytes>> s;
  for (const std::size_t count : {std::size_t{100}, std::size_t{4096 + 8 * 2048}}) {
    std::uint8_t* pcm = nullptr;
    std::size_t pcm_len = 0;
    std::uint8_t* sig = nullptr;
    std::size_t sig_len = 0;
    // The || runs the signature call only once pcm has been filled.
    if (vesk_audio_voices_pcm(7, count, &pcm, &pcm_len) != 0 ||
        vesk_audio_signature_pcm(pcm, pcm_len, 1, &sig, &sig_len) != 0) {
      std::fprintf(stderr, "cannot compute a seed signature\n");
      std::exit(1);
    }
    // Copied before the library's buffers are released, as the seeds outlive them.
    const Bytes stream(sig, sig + sig_len);
    vesk_audio_free(pcm, pcm_len);
    vesk_audio_free(sig, sig_len);
    const std::string name = "voices_" + std::to_string(count);
    s.push_back({name, stream});
    // The header takes 16 bytes: window count, peak count, then the mask ending at byte 15. A
    // stream without peaks has nothing after it and gets no broken copies.
    if (stream.size() > 16) {
      Bytes wrong_mask = stream;
      wrong_mask[15] ^= 0x40;
      Bytes short_by_one = stream;
      short_by_one.pop_back();
      s.push_back({name + "_wrong_mask", wrong_mask});
      s.push_back({name + "_short", short_by_one});
    }
  }
  return s;
}

// library_db_fuzz inputs in row mode: the signature seeds as rows.
std::vector<std::pair<std::string, Bytes>> library_seeds() {
  const auto streams = sigstream_seeds();
  // Must match the layout take_rows() reads in library_db_fuzz.cpp. The stream length goes low
  // byte first, so 300 is stored as 0x2C 0x01. Names over 255 bytes or streams over 65535 would
  // have their length cut, and the reader would lose its place in the rows that follow.
  const auto row = [](Bytes& out, const std::string& name, const Bytes& stream, bool agree) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<std::uint8_t>(stream.size()));
    out.push_back(static_cast<std::uint8_t>(stream.size() >> 8));
    out.push_back(agree ? 1 : 0);
    out.insert(out.end(), stream.begin(), stream.end());
  };
  // The leading 1 is odd, which selects row mode; an even byte would make the rest a database
  // file.
  Bytes all_good = {1};
  Bytes bad_last = {1};
  Bytes disagreeing = {1};
  for (const auto& [name, stream] : streams) {
    // The search starts at 7, just past "voices_", so "voices_100" is kept and
    // "voices_100_wrong_mask" is skipped for its second underscore.
    if (name.find('_', 7) != std::string::npos) continue;  // the broken copies
    row(all_good, name + ".wav", stream, true);
    row(bad_last, name + ".wav", stream, true);
    // With the flag clear, the target stores a frames column one higher than the stream's header
    // says.
    row(disagreeing, name + ".flac", stream, false);
  }
  // Added after the two intact rows, so the damaged stream is entry 3 and the load has to get past
  // good entries first.
  row(bad_last, "short.wav", Bytes(streams.front().second.begin(), streams.front().second.end() - 1), true);
  // raw_empty is just the even mode byte, which gives a database file of zero bytes.
  return {{"all_good", all_good}, {"bad_last", bad_last}, {"disagreeing", disagreeing}, {"raw_empty", {0}}};
}

bool write_all(const std::filesystem::path& dir, const std::vector<std::pair<std::string, Bytes>>& files,
               const char* suffix) {
  // An existing directory is no error, so the corpus can be written again over an old one.
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / (name + suffix), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers opening and
    // writing.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  // The && chain stops at the first directory that fails, leaving the files already written in
  // place. Exit status 1 means a failed write or seed signature, 2 a wrong argument count.
  const bool ok = write_all(dir / "wav", seeds(), ".wav") && write_all(dir / "pcm", pcm_seeds(), ".bin") &&
                  write_all(dir / "index", index_seeds(), ".bin") &&
                  write_all(dir / "sigstream", sigstream_seeds(), ".bin") &&
                  write_all(dir / "library", library_seeds(), ".bin");
  return ok ? 0 : 1;
}
