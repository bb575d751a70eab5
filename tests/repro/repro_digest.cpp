// SPDX-License-Identifier: MIT
// Writes one line per fixed case (clips, WAV files, index builds, matches,
// transforms): the case name, the output's length and a 64-bit FNV-1a hash
// of its bytes. Equal inputs give equal bytes, so the file must come out the
// same from every compiler, optimisation level, sanitizer build and FFT
// kernel; compare_digests.cmake checks that against the reviewed digests.txt.
//
//   vesk_repro_digest [--kernel NAME] OUT     NAME from --list-kernels; default "exports"
//   vesk_repro_digest --list-kernels
//
// "exports" computes every case through the C functions, as a user gets it.
// A kernel name forces that FFT kernel wherever one is chosen.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fft/fft.hpp"
#include "fft/plan.hpp"
#include "vesk_audio/vesk_audio.h"
#include "wav_builder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct KernelChoice {
  std::string name;
  vesk::fft::Plan::Kernel kernel;
};

// The kernels the dispatcher can choose on this machine.
std::vector<KernelChoice> available_kernels() {
  using K = vesk::fft::Plan::Kernel;
  std::vector<KernelChoice> out = {{"portable", K::Portable}};
  if (vesk::fft::Plan::create(4096, K::Auto)->uses_simd()) out.push_back({"avx2", K::Auto});
  return out;
}

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3u;
  return h;
}

class Digests {
 public:
  void add(const std::string& name, const std::uint8_t* p, std::size_t n) {
    char line[64];
    std::snprintf(line, sizeof line, " %zu %016" PRIx64 "\n", n, fnv1a(p, n));
    text_ += name + line;
  }
  void add(const std::string& name, const Bytes& b) { add(name, b.data(), b.size()); }
  void status(const std::string& name, std::int32_t st) { text_ += name + " status " + std::to_string(st) + "\n"; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A C output buffer, released on scope exit.
struct Out {
  std::uint8_t* ptr = nullptr;
  std::size_t len = 0;
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { vesk_audio_free(ptr, len); }
  Bytes bytes() const { return len == 0 ? Bytes{} : Bytes(ptr, ptr + len); }
};

std::int32_t sample_at(const Bytes& pcm, std::size_t i) {
  return static_cast<std::int32_t>(std::uint32_t{pcm[4 * i]} | std::uint32_t{pcm[4 * i + 1]} << 8 |
                                   std::uint32_t{pcm[4 * i + 2]} << 16 | std::uint32_t{pcm[4 * i + 3]} << 24);
}

void put_sample(Bytes& pcm, std::int32_t v) { wavb::put_le(pcm, static_cast<std::uint32_t>(v), 4); }

Bytes voices(std::uint64_t seed, std::size_t count) {
  Out o;
  if (vesk_audio_voices_pcm(seed, count, &o.ptr, &o.len) != 0) {
    std::fprintf(stderr, "voices_pcm failed\n");
    std::exit(1);
  }
  return o.bytes();
}

// Channel c of frame j is the voices signal of seed `seed + c` at j, shifted
// right by c % 5 bits so that the channels differ in level too.
Bytes interleaved(std::uint64_t seed, std::size_t channels, std::size_t frames) {
  std::vector<Bytes> ch;
  for (std::size_t c = 0; c < channels; ++c) ch.push_back(voices(seed + c, frames));
  Bytes out;
  out.reserve(4 * channels * frames);
  for (std::size_t j = 0; j < frames; ++j) {
    for (std::size_t c = 0; c < channels; ++c) put_sample(out, sample_at(ch[c], j) >> (c % 5));
  }
  return out;
}

// Full-scale blocks of alternating sign: the channel sums overflow 32 bits.
Bytes extremes(std::size_t channels, std::size_t frames) {
  Bytes out;
  for (std::size_t j = 0; j < frames; ++j) {
    const bool high = (j / 37) % 2 == 0;
    for (std::size_t c = 0; c < channels; ++c) put_sample(out, high ? INT32_MAX : INT32_MIN);
  }
  return out;
}

// frames [first, first + count) of a mono clip.
Bytes cut(const Bytes& pcm, std::size_t first, std::size_t count) {
  return Bytes(pcm.begin() + static_cast<std::ptrdiff_t>(4 * first),
               pcm.begin() + static_cast<std::ptrdiff_t>(4 * (first + count)));
}

// The arithmetic mean of two mono clips of one length, rounded toward minus infinity.
Bytes mix(const Bytes& a, const Bytes& b) {
  Bytes out;
  for (std::size_t i = 0; i < a.size() / 4; ++i) {
    put_sample(out, static_cast<std::int32_t>((std::int64_t{sample_at(a, i)} + sample_at(b, i)) >> 1));
  }
  return out;
}

// WAV files of a mono clip in every sample format.
std::vector<std::pair<std::string, Bytes>> wav_files(const Bytes& pcm, std::uint32_t rate) {
  const std::size_t n = pcm.size() / 4;
  Bytes p8, p16, p24, p32, f32, f64;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t s = sample_at(pcm, i);
    const auto u = static_cast<std::uint32_t>(s);
    p8.push_back(static_cast<std::uint8_t>((u >> 24) ^ 0x80u));
    wavb::put_le(p16, u >> 16, 2);
    wavb::put_le(p24, u >> 8, 3);
    wavb::put_le(p32, u, 4);
    // Scaled past full scale, so that the reader's clamping takes part.
    const float f = static_cast<float>(s) * 0x1p-31f * 1.5f;
    std::uint32_t fb;
    std::memcpy(&fb, &f, 4);
    wavb::put_le(f32, fb, 4);
    const double d = static_cast<double>(s) * 0x1p-31 * 1.25;
    std::uint64_t db;
    std::memcpy(&db, &d, 8);
    wavb::put_le(f64, db, 8);
  }
  return {{"pcm8", wavb::simple(wavb::Fmt{1, 1, rate, 8}, p8)},
          {"pcm16", wavb::simple(wavb::Fmt{1, 1, rate, 16}, p16)},
          {"pcm24", wavb::simple(wavb::Fmt{1, 1, rate, 24}, p24)},
          {"pcm32", wavb::simple(wavb::Fmt{1, 1, rate, 32}, p32)},
          {"float32", wavb::simple(wavb::Fmt{3, 1, rate, 32}, f32)},
          {"float64", wavb::simple(wavb::Fmt{3, 1, rate, 64}, f64)}};
}

void pcm_cases(Digests& d) {
  const std::uint64_t seeds[] = {0, 1, 42, 0xFFFFFFFFFFFFFFFFu};
  const std::size_t counts[] = {0, 1, 2049, 5 * 2048 + 7, 3 * 44100};
  for (const std::uint64_t seed : seeds) {
    for (const std::size_t count : counts) {
      d.add("voices/" + std::to_string(seed) + "/" + std::to_string(count), voices(seed, count));
    }
  }

  struct Clip {
    std::string name;
    Bytes pcm;
    std::uint32_t channels;
  };
  const std::vector<Clip> clips = {
      {"empty", {}, 1},
      {"mono-short", voices(3, 4095), 1},
      {"mono-10s", voices(3, 10 * 44100), 1},
      {"stereo-5s", interleaved(10, 2, 5 * 44100), 2},
      {"3ch-3s", interleaved(20, 3, 3 * 44100), 3},
      {"7ch-2s", interleaved(30, 7, 2 * 44100), 7},
      {"300ch", interleaved(40, 300, 4096 + 3 * 2048), 300},
      {"extremes-mono", extremes(1, 4096 + 20 * 2048), 1},
      {"extremes-stereo", extremes(2, 4096 + 20 * 2048), 2},
      {"partial-frame", voices(3, 3 * 4096 + 1), 3},
  };
  const std::uint8_t nothing = 0;  // a non-null address for the empty clip
  for (const Clip& c : clips) {
    Out o;
    const std::uint8_t* pcm = c.pcm.empty() ? &nothing : c.pcm.data();
    const std::int32_t st = vesk_audio_signature_pcm(pcm, c.pcm.size(), c.channels, &o.ptr, &o.len);
    if (st != 0) {
      d.status("signature/" + c.name, st);
    } else {
      d.add("signature/" + c.name, o.bytes());
    }
  }
}

void wav_cases(Digests& d) {
  const Bytes clip = voices(50, 3 * 44100);
  for (const std::uint32_t rate : {44100u, 48000u}) {
    for (const auto& [format, file] : wav_files(clip, rate)) {
      const std::string name = format + "/" + std::to_string(rate);
      Out dec;
      const std::int32_t ds = vesk_audio_decode_wav(file.data(), file.size(), &dec.ptr, &dec.len);
      if (ds != 0) {
        d.status("decode-wav/" + name, ds);
      } else {
        d.add("decode-wav/" + name, dec.bytes());
      }
      Out sig;
      const std::int32_t ss = vesk_audio_signature_wav(file.data(), file.size(), &sig.ptr, &sig.len);
      if (ss != 0) {
        d.status("signature-wav/" + name, ss);
      } else {
        d.add("signature-wav/" + name, sig.bytes());
      }
    }
  }
}

void index_cases(Digests& d) {
  std::vector<Bytes> refs;
  for (std::uint64_t seed = 100; seed < 108; ++seed) refs.push_back(voices(seed, 12 * 44100 + 2048 * seed % 5));
  const Bytes stereo_ref = interleaved(200, 2, 8 * 44100);

  IndexBuilder* index = vesk_audio_index_new();
  for (const Bytes& r : refs) {
    if (vesk_audio_index_add(index, r.data(), r.size(), 1) != 0) std::exit(1);
  }
  if (vesk_audio_index_add(index, stereo_ref.data(), stereo_ref.size(), 2) != 0) std::exit(1);
  IndexBuilder* empty = vesk_audio_index_new();

  struct Query {
    std::string name;
    const IndexBuilder* index;
    Bytes pcm;
    std::uint32_t channels;
  };
  Bytes dual;
  const Bytes excerpt = cut(refs[3], 2048 * 37 + 300, 6 * 44100);
  for (std::size_t i = 0; i < excerpt.size() / 4; ++i) {
    put_sample(dual, sample_at(excerpt, i));
    put_sample(dual, sample_at(excerpt, i) / 2);
  }
  const std::vector<Query> queries = {
      {"excerpt", index, excerpt, 1},
      {"excerpt-stereo", index, dual, 2},
      {"mix", index, mix(cut(refs[5], 2048 * 11, 5 * 44100), cut(refs[6], 2048 * 60, 5 * 44100)), 1},
      {"whole-reference", index, refs[0], 1},
      {"unrelated", index, voices(999, 4 * 44100), 1},
      {"silence", index, Bytes(4 * 3 * 44100, 0), 1},
      {"short", index, voices(1, 4000), 1},
      {"empty-index", empty, excerpt, 1},
  };
  for (const Query& q : queries) {
    Out o;
    const std::int32_t st = vesk_audio_match(q.index, q.pcm.data(), q.pcm.size(), q.channels, &o.ptr, &o.len);
    if (st != 0) {
      d.status("match/" + q.name, st);
    } else {
      d.add("match/" + q.name, o.bytes());
    }
  }
  vesk_audio_index_free(empty);
  vesk_audio_index_free(index);
}

// The planned transform of windows of a clip, and the per-butterfly one.
void fft_cases(Digests& d, vesk::fft::Plan::Kernel kernel) {
  const Bytes clip = voices(60, 8 * 4096);
  for (const std::size_t n : {std::size_t{4}, std::size_t{64}, std::size_t{4096}}) {
    const std::optional<vesk::fft::Plan> plan = vesk::fft::Plan::create(n, kernel);
    std::vector<vesk::fft::Complex> planned;
    std::vector<vesk::fft::Complex> reference;
    for (std::size_t w = 0; w < 8; ++w) {
      std::vector<vesk::fft::Complex> x(n);
      std::vector<double> real(n);
      for (std::size_t k = 0; k < n; ++k) {
        real[k] = static_cast<double>(sample_at(clip, w * 4096 + k)) * 0x1p-31;
        x[k] = {real[k], 0.0};
      }
      plan->transform(x.data());
      planned.insert(planned.end(), x.begin(), x.end());
      const auto r = vesk::fft::fft_real(real);
      reference.insert(reference.end(), r->begin(), r->end());
    }
    const auto as_bytes = [](const std::vector<vesk::fft::Complex>& v) {
      return reinterpret_cast<const std::uint8_t*>(v.data());
    };
    d.add("fft-plan/" + std::to_string(n), as_bytes(planned), planned.size() * sizeof(vesk::fft::Complex));
    d.add("fft/" + std::to_string(n), as_bytes(reference), reference.size() * sizeof(vesk::fft::Complex));
  }
}

int usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--kernel NAME] OUT\n       %s --list-kernels\n", argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<KernelChoice> kernels = available_kernels();
  if (argc == 2 && std::strcmp(argv[1], "--list-kernels") == 0) {
    for (const KernelChoice& k : kernels) std::printf("%s\n", k.name.c_str());
    return 0;
  }
  std::string kernel = "exports";
  int arg = 1;
  if (argc == 4 && std::strcmp(argv[1], "--kernel") == 0) {
    kernel = argv[2];
    arg = 3;
  } else if (argc != 2) {
    return usage(argv[0]);
  }

  Digests d;
  if (kernel == "exports") {
    pcm_cases(d);
    wav_cases(d);
    index_cases(d);
    fft_cases(d, vesk::fft::Plan::Kernel::Auto);
  } else {
    const KernelChoice* chosen = nullptr;
    for (const KernelChoice& k : kernels) {
      if (k.name == kernel) chosen = &k;
    }
    if (chosen == nullptr) {
      std::fprintf(stderr, "kernel %s is not available here (see --list-kernels)\n", kernel.c_str());
      return 2;
    }
    pcm_cases(d);
    wav_cases(d);
    index_cases(d);
    fft_cases(d, chosen->kernel);
  }

  std::ofstream out(argv[arg], std::ios::binary);
  out << d.text();
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[arg]);
    return 1;
  }
  return 0;
}
