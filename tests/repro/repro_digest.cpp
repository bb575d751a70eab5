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
// A kernel name computes the same cases through the library's C++ entry
// points with that FFT kernel forced.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ffi/call_frame.hpp"
#include "ffi/index_builder.hpp"
#include "ffi/pcm_signature.hpp"
#include "fft/fft.hpp"
#include "fft/plan.hpp"
#include "peaks/peaks.hpp"
#include "reference/match_stream.hpp"
#include "reference/signature_stream.hpp"
#include "vesk_audio/vesk_audio.h"
#include "wav/wav.hpp"
#include "wav_builder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using vesk::fft::Kernel;

struct KernelChoice {
  std::string name;
  Kernel kernel;
};

// The kernels the dispatcher can choose on this machine.
std::vector<KernelChoice> available_kernels() {
  std::vector<KernelChoice> out;
  for (const KernelChoice& k : {KernelChoice{"portable", Kernel::Portable}, KernelChoice{"avx2", Kernel::Avx2},
                                KernelChoice{"avx512", Kernel::Avx512}}) {
    if (vesk::fft::kernel_available(k.kernel)) out.push_back(k);
  }
  return out;
}

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3u;
  return h;
}

// A call's status and, on success, its output.
struct Outcome {
  std::int32_t status = 0;
  Bytes bytes;
};

class Digests {
 public:
  void add(const std::string& name, const std::uint8_t* p, std::size_t n) {
    char line[64];
    std::snprintf(line, sizeof line, " %zu %016" PRIx64 "\n", n, fnv1a(p, n));
    text_ += name + line;
  }
  void add(const std::string& name, const Bytes& b) { add(name, b.data(), b.size()); }
  void add(const std::string& name, const Outcome& o) {
    if (o.status != 0) {
      text_ += name + " status " + std::to_string(o.status) + "\n";
    } else {
      add(name, o.bytes);
    }
  }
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

Outcome from(std::int32_t status, const Out& o) { return {status, status == 0 ? o.bytes() : Bytes{}}; }

// How the signature-making cases are computed: through the C functions, or
// through the C++ entry points behind them with one FFT kernel forced.
class Engine {
 public:
  explicit Engine(std::optional<Kernel> forced) : forced_(forced) {}

  Outcome signature_pcm(const Bytes& pcm, std::uint32_t channels) const {
    const std::uint8_t nothing = 0;  // a non-null address for the empty clip
    const std::uint8_t* p = pcm.empty() ? &nothing : pcm.data();
    if (!forced_) {
      Out o;
      return from(vesk_audio_signature_pcm(p, pcm.size(), channels, &o.ptr, &o.len), o);
    }
    if (!vesk::ffi::pcm_args_valid(pcm.size(), channels)) return {vesk::ffi::kInvalid, {}};
    return stream_of(vesk::ffi::pcm_signature(p, pcm.size(), channels, *forced_));
  }

  Outcome signature_wav(const Bytes& file) const {
    if (!forced_) {
      Out o;
      return from(vesk_audio_signature_wav(file.data(), file.size(), &o.ptr, &o.len), o);
    }
    const auto decoded = vesk::wav::decode(file.data(), file.size());
    if (!decoded || decoded.value().sample_rate != 44100) return {vesk::ffi::kFailed, {}};
    return stream_of(vesk::peaks::signature(decoded.value().samples, decoded.value().channels, *forced_));
  }

  std::int32_t index_add(IndexBuilder* b, const Bytes& pcm, std::uint32_t channels) const {
    if (!forced_) return vesk_audio_index_add(b, pcm.data(), pcm.size(), channels);
    auto sig = vesk::ffi::pcm_signature(pcm.data(), pcm.size(), channels, *forced_);
    if (!sig) return vesk::ffi::kFailed;
    return vesk::ffi::index_append(*b, sig.value()) ? 0 : vesk::ffi::kFailed;
  }

  Outcome match(const IndexBuilder* b, const Bytes& pcm, std::uint32_t channels) const {
    if (!forced_) {
      Out o;
      return from(vesk_audio_match(b, pcm.data(), pcm.size(), channels, &o.ptr, &o.len), o);
    }
    const auto query = vesk::ffi::pcm_signature(pcm.data(), pcm.size(), channels, *forced_);
    if (!query) return {vesk::ffi::kFailed, {}};
    const vesk::Buffer stream = vesk::reference::match_stream(query.value(), vesk::ffi::index_match(*b, query.value()));
    return {0, Bytes(stream.begin(), stream.end())};
  }

  // The kernel of the planned transforms: the forced one, or the dispatcher's.
  Kernel kernel() const { return forced_.value_or(Kernel::Auto); }

 private:
  static Outcome stream_of(const vesk::Result<vesk::peaks::Signature>& sig) {
    if (!sig) return {vesk::ffi::kFailed, {}};
    const vesk::Buffer stream = vesk::reference::signature_stream(sig.value());
    return {0, Bytes(stream.begin(), stream.end())};
  }

  std::optional<Kernel> forced_;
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

void pcm_cases(Digests& d, const Engine& e) {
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
  for (const Clip& c : clips) d.add("signature/" + c.name, e.signature_pcm(c.pcm, c.channels));
}

void wav_cases(Digests& d, const Engine& e) {
  const Bytes clip = voices(50, 3 * 44100);
  for (const std::uint32_t rate : {44100u, 48000u}) {
    for (const auto& [format, file] : wav_files(clip, rate)) {
      const std::string name = format + "/" + std::to_string(rate);
      Out dec;
      d.add("decode-wav/" + name, from(vesk_audio_decode_wav(file.data(), file.size(), &dec.ptr, &dec.len), dec));
      d.add("signature-wav/" + name, e.signature_wav(file));
    }
  }
}

void index_cases(Digests& d, const Engine& e) {
  std::vector<Bytes> refs;
  for (std::uint64_t seed = 100; seed < 108; ++seed) refs.push_back(voices(seed, 12 * 44100 + 2048 * seed % 5));
  const Bytes stereo_ref = interleaved(200, 2, 8 * 44100);

  IndexBuilder* index = vesk_audio_index_new();
  for (const Bytes& r : refs) {
    if (e.index_add(index, r, 1) != 0) std::exit(1);
  }
  if (e.index_add(index, stereo_ref, 2) != 0) std::exit(1);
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
  for (const Query& q : queries) d.add("match/" + q.name, e.match(q.index, q.pcm, q.channels));
  vesk_audio_index_free(empty);
  vesk_audio_index_free(index);
}

// Transforms of windows of a clip: the per-butterfly one; the planned one,
// which every kernel with a full transform must give alike; and the band
// maxima of the signature's windowed transform, with the engine's kernel.
void fft_cases(Digests& d, const Engine& e) {
  const Bytes clip = voices(60, 8 * 4096);
  const auto as_bytes = [](const auto& v) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(v.data()),
                 reinterpret_cast<const std::uint8_t*>(v.data() + v.size()));
  };
  for (const std::size_t n : {std::size_t{64}, std::size_t{4096}}) {
    std::vector<std::vector<double>> windows(8, std::vector<double>(n));
    for (std::size_t w = 0; w < windows.size(); ++w) {
      for (std::size_t k = 0; k < n; ++k) windows[w][k] = static_cast<double>(sample_at(clip, w * 4096 + k));
    }
    const std::string size = std::to_string(n);

    std::vector<vesk::fft::Complex> reference;
    for (const std::vector<double>& in : windows) {
      std::vector<double> scaled(n);
      for (std::size_t k = 0; k < n; ++k) scaled[k] = in[k] * 0x1p-31;
      const auto r = vesk::fft::fft_real(scaled);
      reference.insert(reference.end(), r->begin(), r->end());
    }
    d.add("fft/" + size, as_bytes(reference));

    std::optional<Bytes> planned;
    for (const KernelChoice& k : available_kernels()) {
      const std::optional<vesk::fft::Plan> plan = vesk::fft::Plan::create(n, k.kernel);
      if (!plan) continue;  // no full transform in this kernel
      std::vector<vesk::fft::Complex> all;
      for (const std::vector<double>& in : windows) {
        std::vector<vesk::fft::Complex> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = {in[i] * 0x1p-31, 0.0};
        plan->transform(x.data());
        all.insert(all.end(), x.begin(), x.end());
      }
      if (planned && *planned != as_bytes(all)) {
        std::fprintf(stderr, "the %s plan of %zu values differs from the other kernels\n", k.name.c_str(), n);
        std::exit(1);
      }
      planned = as_bytes(all);
    }
    d.add("fft-plan/" + size, *planned);

    std::vector<double> weight(n);
    for (std::size_t k = 0; k < n; ++k) weight[k] = vesk::peaks::detail::hann(k);
    std::optional<vesk::fft::BandPlan> band_plan =
        vesk::fft::BandPlan::create(n, 3, n / 8 - 1, weight.data(), 0x1p-31, e.kernel());
    std::vector<double> bands;
    for (const std::vector<double>& in : windows) {
      std::vector<double> out(band_plan->bands());
      band_plan->run(in.data(), in.data() + n / 2, out.data());
      bands.insert(bands.end(), out.begin(), out.end());
    }
    d.add("fft-bands/" + size, as_bytes(bands));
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

  std::optional<Kernel> forced;
  if (kernel != "exports") {
    for (const KernelChoice& k : kernels) {
      if (k.name == kernel) forced = k.kernel;
    }
    if (!forced) {
      std::fprintf(stderr, "kernel %s is not available here (see --list-kernels)\n", kernel.c_str());
      return 2;
    }
  }
  const Engine engine(forced);
  Digests d;
  pcm_cases(d, engine);
  wav_cases(d, engine);
  index_cases(d, engine);
  fft_cases(d, engine);

  std::ofstream out(argv[arg], std::ios::binary);
  out << d.text();
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[arg]);
    return 1;
  }
  return 0;
}
