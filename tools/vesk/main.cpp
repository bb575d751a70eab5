// SPDX-License-Identifier: MIT
// vesk: command-line front end of the vesk_audio library.
//
//   vesk demo
//   vesk signature FILE.wav | --pcm FILE --channels N   [--out FILE]
//   vesk decode FILE.wav
//   vesk voices --seed S --count N --out FILE
//   vesk match --ref FILE.wav ... QUERY.wav
//
// It uses only the public C interface.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "commands.hpp"

#include "vesk_audio/vesk_audio.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// A library output buffer, released on scope exit.
struct Stream {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { vesk_audio_free(data, size); }
};

const char* status_text(std::int32_t st) {
  return st == VESK_AUDIO_INVALID_ARGUMENT ? "invalid argument" : "the computation failed";
}

bool check(std::int32_t st, const char* what) {
  if (st == VESK_AUDIO_OK) return true;
  std::fprintf(stderr, "vesk: %s: %s (status %d)\n", what, status_text(st), static_cast<int>(st));
  return false;
}

bool read_file(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vesk: cannot open %s\n", path.c_str());
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!o) {
    std::fprintf(stderr, "vesk: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

void print_signature(const Stream& s, std::size_t max_peaks) {
  const std::uint32_t peaks = be32(s.data + 4);
  std::printf("windows %" PRIu32 ", peaks %" PRIu32 ", first-band mask 0x%016" PRIx64 "\n", be32(s.data), peaks,
              be64(s.data + 8));
  for (std::uint32_t i = 0; i < peaks && i < max_peaks; ++i) {
    const std::uint8_t* p = s.data + 16 + 6 * std::size_t{i};
    std::printf("  window %6" PRIu32 "  band %2u\n", be32(p), static_cast<unsigned>(be16(p + 4)));
  }
  if (peaks > max_peaks) std::printf("  ... %" PRIu32 " more\n", peaks - static_cast<std::uint32_t>(max_peaks));
}

void print_matches(const Stream& s, std::size_t max_rows) {
  const std::uint32_t rows = be32(s.data + 8);
  std::printf("query: %" PRIu32 " windows, %" PRIu32 " peaks; %" PRIu32 " references voted\n", be32(s.data),
              be32(s.data + 4), rows);
  for (std::uint32_t r = 0; r < rows && r < max_rows; ++r) {
    const std::uint8_t* p = s.data + 12 + 20 * std::size_t{r};
    const auto offset = static_cast<std::int64_t>(be64(p + 4));
    std::printf("  #%u  id %-4" PRIu32 " offset %6" PRId64 " windows (%+.2f s)  score %-6" PRIu32 " votes %" PRIu32
                "\n",
                r + 1, be32(p), offset, static_cast<double>(offset) * 2048.0 / 44100.0, be32(p + 12), be32(p + 16));
  }
}

// Decodes a WAV file into PCM input bytes and its channel count.
bool wav_to_pcm(const std::string& path, Bytes& pcm, std::uint32_t& channels) {
  Bytes wav;
  if (!read_file(path, wav)) return false;
  Stream d;
  if (!check(vesk_audio_decode_wav(wav.data(), wav.size(), &d.data, &d.size), path.c_str())) return false;
  if (be32(d.data) != 44100) {
    std::fprintf(stderr, "vesk: %s: sample rate %" PRIu32 " Hz, only 44100 Hz is fingerprinted\n", path.c_str(),
                 be32(d.data));
    return false;
  }
  channels = be16(d.data + 4);
  pcm.assign(d.data + 16, d.data + d.size);
  return true;
}

int cmd_demo() {
  constexpr std::size_t kSeconds = 20;
  constexpr std::size_t kCount = kSeconds * 44100;
  constexpr std::uint64_t kSeeds[] = {11, 22, 33, 44, 55};
  std::printf("Indexing %zu synthesised references of %zu s each...\n", std::size(kSeeds), kSeconds);
  IndexBuilder* index = vesk_audio_index_new();
  if (index == nullptr) return 1;
  Bytes query;
  for (std::uint64_t seed : kSeeds) {
    Stream pcm;
    if (!check(vesk_audio_voices_pcm(seed, kCount, &pcm.data, &pcm.size), "voices") ||
        !check(vesk_audio_index_add(index, pcm.data, pcm.size, 1), "index add")) {
      vesk_audio_index_free(index);
      return 1;
    }
    if (seed == 33) {
      // Five seconds cut 7.5 s into reference 2.
      const std::size_t start = 330750, len = 5 * 44100;
      query.assign(pcm.data + 4 * start, pcm.data + 4 * (start + len));
    }
  }
  std::printf("Query: 5 s cut at 7.50 s from reference 2 (expected offset about %.1f windows)\n", -330750.0 / 2048.0);
  Stream m;
  const bool ok = check(vesk_audio_match(index, query.data(), query.size(), 1, &m.data, &m.size), "match");
  vesk_audio_index_free(index);
  if (!ok) return 1;
  print_matches(m, 5);
  if (be32(m.data + 8) == 0) return 1;
  const auto offset = static_cast<std::int64_t>(be64(m.data + 16));
  std::printf("Identified: reference %" PRIu32 ", the query starts %.2f s into it\n", be32(m.data + 12),
              -static_cast<double>(offset) * 2048.0 / 44100.0);
  return 0;
}

int cmd_signature(int argc, char** argv) {
  std::string wav_path, pcm_path, out_path;
  std::uint32_t channels = 1;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pcm" && i + 1 < argc)
      pcm_path = argv[++i];
    else if (a == "--channels" && i + 1 < argc)
      channels = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--out" && i + 1 < argc)
      out_path = argv[++i];
    else
      wav_path = a;
  }
  Stream s;
  Bytes in;
  if (!pcm_path.empty()) {
    if (!read_file(pcm_path, in)) return 1;
    if (!check(vesk_audio_signature_pcm(in.data(), in.size(), channels, &s.data, &s.size), pcm_path.c_str())) return 1;
  } else if (!wav_path.empty()) {
    if (!read_file(wav_path, in)) return 1;
    if (!check(vesk_audio_signature_wav(in.data(), in.size(), &s.data, &s.size), wav_path.c_str())) return 1;
  } else {
    std::fprintf(stderr, "vesk signature: give FILE.wav or --pcm FILE [--channels N]\n");
    return 2;
  }
  if (!out_path.empty()) return write_file(out_path, s.data, s.size) ? 0 : 1;
  print_signature(s, 20);
  return 0;
}

int cmd_decode(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "vesk decode: give one FILE.wav\n");
    return 2;
  }
  Bytes wav;
  if (!read_file(argv[0], wav)) return 1;
  Stream d;
  if (!check(vesk_audio_decode_wav(wav.data(), wav.size(), &d.data, &d.size), argv[0])) return 1;
  std::printf("rate %" PRIu32 " Hz, channels %u, bits %u, frames %" PRIu32 ", samples %" PRIu32 "\n", be32(d.data),
              static_cast<unsigned>(be16(d.data + 4)), static_cast<unsigned>(be16(d.data + 6)), be32(d.data + 8),
              be32(d.data + 12));
  return 0;
}

int cmd_voices(int argc, char** argv) {
  std::uint64_t seed = 0;
  std::size_t count = 44100;
  std::string out_path;
  for (int i = 0; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seed")
      seed = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--count")
      count = static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    else if (a == "--out")
      out_path = argv[i + 1];
  }
  if (out_path.empty()) {
    std::fprintf(stderr, "vesk voices: --out FILE is required\n");
    return 2;
  }
  Stream s;
  if (!check(vesk_audio_voices_pcm(seed, count, &s.data, &s.size), "voices")) return 1;
  return write_file(out_path, s.data, s.size) ? 0 : 1;
}

int cmd_match(int argc, char** argv) {
  std::vector<std::string> refs;
  std::string query_path;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ref" && i + 1 < argc)
      refs.emplace_back(argv[++i]);
    else
      query_path = a;
  }
  if (refs.empty() || query_path.empty()) {
    std::fprintf(stderr, "vesk match: give --ref FILE.wav (one or more) and QUERY.wav\n");
    return 2;
  }
  IndexBuilder* index = vesk_audio_index_new();
  if (index == nullptr) return 1;
  int rc = 0;
  for (std::size_t id = 0; id < refs.size() && rc == 0; ++id) {
    Bytes pcm;
    std::uint32_t ch = 0;
    if (!wav_to_pcm(refs[id], pcm, ch) || !check(vesk_audio_index_add(index, pcm.data(), pcm.size(), ch), "index add"))
      rc = 1;
    else
      std::printf("reference %zu: %s\n", id, refs[id].c_str());
  }
  Bytes q;
  std::uint32_t ch = 0;
  if (rc == 0 && wav_to_pcm(query_path, q, ch)) {
    Stream m;
    if (check(vesk_audio_match(index, q.data(), q.size(), ch, &m.data, &m.size), "match"))
      print_matches(m, 10);
    else
      rc = 1;
  } else {
    rc = 1;
  }
  vesk_audio_index_free(index);
  return rc;
}

void usage() {
  std::fputs(
      "usage: vesk COMMAND ...\n"
      "  demo                                   index synthesised clips and identify a cut\n"
      "  signature FILE.wav | --pcm FILE [--channels N] [--out FILE]\n"
      "  decode FILE.wav                        print the WAV file's format\n"
      "  voices --seed S --count N --out FILE   write the test signal as PCM bytes\n"
      "  match --ref REF.wav ... QUERY.wav      rank references for a query\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "demo") return cmd_demo();
  if (cmd == "signature") return cmd_signature(argc - 2, argv + 2);
  if (cmd == "decode") return cmd_decode(argc - 2, argv + 2);
  if (cmd == "voices") return cmd_voices(argc - 2, argv + 2);
  if (cmd == "match") return cmd_match(argc - 2, argv + 2);
  if (cmd == "library") {
    CLI::App app("vesk", "vesk");
    int exit_code = 0;
    register_library(app, exit_code);
    CLI11_PARSE(app, argc, argv);
    return exit_code;
  }
  usage();
  return 2;
}
