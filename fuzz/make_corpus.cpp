// SPDX-License-Identifier: MIT
// Writes the fuzz seed corpus, small valid and invalid WAV files, into the
// directory given as the only argument.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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
    const double x = 0.6 * std::sin(0.07 * static_cast<double>(j)) + 0.3 * std::sin(0.31 * static_cast<double>(j));
    for (std::size_t c = 0; c < f.channels; ++c) {
      if (f.tag == 3 && f.bits == 32) {
        const Bytes s = wavb::f32({static_cast<float>(x)});
        b.insert(b.end(), s.begin(), s.end());
      } else if (f.tag == 3) {
        const Bytes s = wavb::f64({x});
        b.insert(b.end(), s.begin(), s.end());
      } else {
        const auto v = static_cast<std::int32_t>(x * 2147483647.0);
        const std::uint32_t u = static_cast<std::uint32_t>(v) >> (32 - f.bits);
        wavb::put_le(b, f.bits == 8 ? u ^ 0x80u : u, f.bits / 8);
      }
    }
  }
  return b;
}

std::vector<std::pair<std::string, Bytes>> seeds() {
  const Bytes some = tone(Fmt{}, 24);
  Bytes header = File().bytes();
  Bytes short_header = header;
  short_header.pop_back();
  Bytes rifx = header;
  rifx[3] = 'X';
  Bytes avi = header;
  avi[8] = 'A';
  Bytes fmt14 = Fmt{}.payload();
  fmt14.resize(14);
  Fmt extended;
  extended.extra = 24;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds()) {
    std::ofstream out(dir / (name + ".wav"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
