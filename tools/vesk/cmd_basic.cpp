// SPDX-License-Identifier: MIT
// vesk signature, vesk decode, vesk voices: the library's single operations
// on files.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "exit_codes.hpp"
#include "ffi/pcm.hpp"
#include "reference/signature_stream.hpp"
#include "reference/voices.hpp"

namespace vesk::cli {
namespace {

// Three subcommands hand their parsed options, through a callback, to a run function that returns
// the exit code. Signature and decode walk the paths from expand_paths; an input that cannot be
// read is noted in Problems and the loop goes on, while a failed write ends the run with
// kExitFailure. JSON results gather in one array printed after the loop, and text is printed input
// by input. PCM and WAV bytes are built by put_le one byte at a time, so their order does not
// depend on the machine.
bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  if (path == "-") return std::fwrite(data, 1, size, stdout) == size;
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing before the test pushes buffered bytes out first, so a full disk shows up as a failed
  // stream. A failed open ends here too: writes on a failed stream do nothing and it still tests
  // false.
  o.close();
  if (o) return true;
  std::fprintf(stderr, "vesk: cannot write %s\n", text_name(path).c_str());
  return false;
}

// Lowest byte first: with bytes = 2, 0x1234 appends 0x34 and then 0x12. bytes must not exceed 4,
// because shifting a 32-bit value by 32 or more is undefined.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 44100 Hz mono WAV file of 32-bit integer samples.
std::vector<std::uint8_t> wav_of(const std::vector<std::int32_t>& samples) {
  // The size plus 36 must fit 32 bits, or the header would hold a wrapped count. run_voices keeps
  // to this by refusing more than (4294967295 - 36) / 4 = 1073741814 samples.
  const auto data = static_cast<std::uint32_t>(samples.size() * 4);
  std::vector<std::uint8_t> out;
  out.reserve(44 + std::size_t{data});
  for (char c : std::string("RIFF")) out.push_back(static_cast<std::uint8_t>(c));
  // The RIFF size leaves out its own tag and size field: 44 header bytes less 8 is 36. One second,
  // 44100 samples, has 176400 data bytes, so this field holds 176436.
  put_le(out, 36 + data, 4);
  for (char c : std::string("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
  // The format chunk's 16 bytes depend on each other: one channel of 4 bytes makes a 4-byte frame,
  // and 44100 frames of it make 176400 bytes per second. A change of width or channel count must
  // change all of them together.
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // integer PCM
  put_le(out, 1, 2);
  put_le(out, tool::kSampleRate, 4);
  put_le(out, tool::kSampleRate * 4, 4);
  put_le(out, 4, 2);
  put_le(out, 32, 2);
  for (char c : std::string("data")) out.push_back(static_cast<std::uint8_t>(c));
  put_le(out, data, 4);
  // The cast to unsigned keeps the two's complement bits, so -1 is written as four 0xFF bytes.
  for (std::int32_t s : samples) put_le(out, static_cast<std::uint32_t>(s), 4);
  return out;
}

std::vector<std::uint8_t> pcm_bytes(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 4);
  for (std::int32_t s : samples) put_le(out, static_cast<std::uint32_t>(s), 4);
  return out;
}

// --- signature ---

struct SignatureOptions {
  std::vector<std::string> files;
  std::string pcm, out;
  std::uint32_t channels = 1;
  std::size_t show = 10;
  bool json = false;
  std::string raw;
};

// info is null for --pcm input, and the object then has no format, source_rate or seconds. Every
// peak is listed as a [frame, band] pair, without the limit that show sets on the text form.
nlohmann::json signature_json(const std::string& name, const tool::AudioInfo* info, const peaks::Signature& sig) {
  nlohmann::json j;
  json_name(j, "file", name);
  j.update({{"windows", sig.frames},
            {"peaks", sig.peaks.size()},
            {"first_band_mask", reference::first_band_mask(sig.peaks)}});
  if (info != nullptr) j["format"] = info->format, j["source_rate"] = info->source_rate, j["seconds"] = info->seconds;
  auto& list = j["peak_list"] = nlohmann::json::array();
  for (const auto& p : sig.peaks) list.push_back({p.frame, p.band});
  return j;
}

// Prints at most show peaks and then the number left out: 25 peaks with the default of 10 give ten
// lines and "... 15 more".
void signature_text(const std::string& name, const peaks::Signature& sig, std::size_t show) {
  std::printf("%s: windows %u, peaks %zu, first-band mask 0x%016llx\n", text_name(name).c_str(), sig.frames,
              sig.peaks.size(), static_cast<unsigned long long>(reference::first_band_mask(sig.peaks)));
  for (std::size_t i = 0; i < sig.peaks.size() && i < show; ++i)
    std::printf("  window %6u  band %2u\n", sig.peaks[i].frame, static_cast<unsigned>(sig.peaks[i].band));
  if (sig.peaks.size() > show) std::printf("  ... %zu more\n", sig.peaks.size() - show);
}

// The --pcm input goes first, then the named files, both through emit. A bad --pcm input ends the
// run at once, whereas a bad file is reported and the next one is tried.
int run_signature(const SignatureOptions& o) {
  Problems problems("signature");
  nlohmann::json all = nlohmann::json::array();
  // With --out the signature stream takes the place of both printed forms. False means that the
  // write failed, and both callers then stop.
  const auto emit = [&](const std::string& name, const tool::AudioInfo* info, const peaks::Signature& sig) {
    if (!o.out.empty()) {
      const Buffer stream = reference::signature_stream(sig);
      return write_file(o.out, stream.data(), stream.size());
    }
    if (o.json)
      all.push_back(signature_json(name, info, sig));
    else
      signature_text(name, sig, o.show);
    return true;
  };
  int rc = kExitOk;
  if (!o.pcm.empty()) {
    std::ifstream in(o.pcm, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A failed open sets the fail bit without the end-of-file bit. Reading through buffer
    // iterators does not change the stream's state, so an empty file passes this test and the
    // length test (0 % 4 is 0), and peaks::signature decides about it.
    if (!in && !in.eof()) {
      problems.report(o.pcm, "cannot read");
      return kExitBadInput;
    }
    if (bytes.size() % 4 != 0) {
      problems.report(o.pcm, "length is not a whole number of 4-byte samples");
      return kExitBadInput;
    }
    const auto samples = ffi::pcm_i32_le(bytes.data(), bytes.size());
    // The narrowing loses nothing, because --channels was limited to 1 to 65535 while parsing.
    auto sig = peaks::signature(samples, static_cast<std::uint16_t>(o.channels));
    if (!sig) {
      problems.report(o.pcm, sig.error().text);
      return kExitBadInput;
    }
    if (!emit(o.pcm, nullptr, sig.value())) return kExitFailure;
  }
  Problems& p = problems;
  std::optional<tool::RawLayout> raw;
  // value() is taken without a test because the option has already checked the layout text.
  if (!o.raw.empty()) raw = tool::parse_raw_layout(o.raw).value();
  for (const auto& in : expand_paths(o.files, p)) {
    auto fp = read_query(in.path, raw);
    if (!fp) {
      p.report(in.path == "-" ? "standard input" : in.path, fp.error().text);
      continue;
    }
    if (!emit(in.path, &fp.value().info, fp.value().signature)) return kExitFailure;
  }
  if (o.json) std::printf("%s\n", json_text(all).c_str());
  problems.summary();
  if (problems.any()) raise_exit(rc, kExitBadInput);
  return rc;
}

// --- decode ---

struct DecodeOptions {
  std::vector<std::string> files;
  std::string out;
  std::string raw;
  bool json = false;
};

// Writes the samples as they are decoded, 4-byte little-endian, and counts
// the frames.
class PcmWriter final : public tool::AudioSink {
 public:
  explicit PcmWriter(std::FILE* out) : out_(out) {}
  Result<bool> begin(const tool::AudioInfo& info) override {
    // samples() is told frames, not single values, so it needs this count to know how much to
    // write. begin() must therefore come first; with the initial 0 nothing would be written.
    channels_ = info.channels;
    return true;
  }
  bool samples(const std::int32_t* data, std::size_t frames) override {
    // Counted before the null test, so that a decode without --out still knows its length.
    frames_ += frames;
    if (out_ == nullptr) return true;
    bytes_.clear();
    for (std::size_t i = 0; i < frames * channels_; ++i) put_le(bytes_, static_cast<std::uint32_t>(data[i]), 4);
    // False asks the decoder to stop, and failed_ lets run_decode tell a failed write from an
    // input that could not be decoded.
    if (std::fwrite(bytes_.data(), 1, bytes_.size(), out_) != bytes_.size()) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::size_t frames() const { return frames_; }
  bool failed() const { return failed_; }

 private:
  // Not owned: run_decode closes or flushes it. Null means that frames are only counted.
  std::FILE* out_;
  std::uint16_t channels_ = 0;
  std::size_t frames_ = 0;
  std::vector<std::uint8_t> bytes_;
  bool failed_ = false;
};

int run_decode(const DecodeOptions& o) {
  Problems problems("decode");
  nlohmann::json all = nlohmann::json::array();
  // Standard output carrying the samples takes nothing else.
  const bool samples_on_stdout = o.out == "-";
  std::FILE* const report = samples_on_stdout ? stderr : stdout;
  std::optional<tool::RawLayout> raw;
  if (!o.raw.empty()) raw = tool::parse_raw_layout(o.raw).value();
  for (const auto& in : expand_paths(o.files, problems)) {
    std::FILE* out = nullptr;
    if (samples_on_stdout) {
      out = stdout;
    } else if (!o.out.empty()) {
      out = std::fopen(o.out.c_str(), "wb");
      if (out == nullptr) {
        std::fprintf(stderr, "vesk: cannot write %s\n", o.out.c_str());
        return kExitFailure;
      }
    }
    PcmWriter writer(out);
    Result<tool::AudioInfo> info = decode_input(in.path, raw, writer);
    // Buffered samples may fail to reach the file only at this point, so the result counts as part
    // of the write. Standard output is flushed and left open.
    const bool closed = out == nullptr || out == stdout ? std::fflush(stdout) == 0 : std::fclose(out) == 0;
    // Tested before info: a decode stopped by a failed write may also come back as an error, which
    // would then be blamed on the input.
    if (writer.failed() || !closed) {
      std::fprintf(stderr, "vesk: cannot write %s\n", samples_on_stdout ? "standard output" : o.out.c_str());
      return kExitFailure;
    }
    const std::string name = in.path == "-" ? "standard input" : in.path;
    if (!info) {
      problems.report(name, info.error().text);
      continue;
    }
    const auto& a = info.value();
    if (!a.warning.empty())
      std::fprintf(stderr, "vesk decode: %s: warning: %s\n", text_name(name).c_str(), a.warning.c_str());
    const std::size_t frames = writer.frames();
    if (o.json) {
      nlohmann::json j;
      json_name(j, "file", in.path);
      j.update({{"format", a.format},
                {"source_rate", a.source_rate},
                {"channels", a.channels},
                {"seconds", a.seconds},
                {"samples", frames},
                {"frames", frames},  // deprecated: the same samples per channel, under an older name
                {"windows", peaks::window_count(frames)}});
      if (!a.warning.empty()) j["warning"] = a.warning;
      all.push_back(std::move(j));
    } else {
      std::fprintf(report,
                   "%s: %s, %u Hz, %u channel(s), %s; %zu samples per channel at 44100 Hz, %zu analysis windows\n",
                   text_name(in.path).c_str(), a.format.c_str(), a.source_rate, static_cast<unsigned>(a.channels),
                   format_time(a.seconds).c_str(), frames, peaks::window_count(frames));
    }
  }
  if (o.json) std::fprintf(report, "%s\n", json_text(all).c_str());
  problems.summary();
  return problems.any() ? kExitBadInput : kExitOk;
}

// --- voices ---

struct VoicesOptions {
  std::uint64_t seed = 0;
  std::size_t count = tool::kSampleRate;
  std::string out;
  bool wav = false;
  bool json = false;
};

int run_voices(const VoicesOptions& o) {
  // A RIFF file counts its bytes in 32 bits.
  if (o.wav && o.count > (0xFFFFFFFFu - 36) / 4) {
    std::fprintf(stderr, "vesk voices: --count %zu is too long for a WAV file; write raw PCM instead\n", o.count);
    return kExitUsage;
  }
  // The seed and count come straight from the command line, so an error here is a usage error.
  auto samples = reference::voices_samples(o.seed, o.count);
  if (!samples) {
    std::fprintf(stderr, "vesk voices: %s\n", samples.error().text.c_str());
    return kExitUsage;
  }
  const auto bytes = o.wav ? wav_of(samples.value()) : pcm_bytes(samples.value());
  if (!write_file(o.out, bytes.data(), bytes.size())) return kExitFailure;
  if (o.json) {
    nlohmann::json j{{"seed", o.seed},
                     {"count", o.count},
                     {"format", o.wav ? "WAV PCM 32-bit" : "PCM 32-bit little-endian"},
                     {"bytes", bytes.size()}};
    json_name(j, "out", o.out);
    // The description moves to stderr when the samples themselves are on standard output, so that
    // the two do not mix.
    std::fprintf(o.out == "-" ? stderr : stdout, "%s\n", json_text(j).c_str());
  }
  return kExitOk;
}

}  // namespace

// CLI11 fills the option fields during parsing, after this function has returned. The shared
// pointers copied into the callbacks keep those fields alive until then; exit_code is held by
// reference and must outlive the parse as well.
void register_basic(CLI::App& app, int& exit_code) {
  {
    auto o = std::make_shared<SignatureOptions>();
    auto* cmd = app.add_subcommand("signature", "Print the peak signature of audio files");
    cmd->add_option("file", o->files, "Audio files or folders (- for standard input)");
    cmd->add_option("--pcm", o->pcm, "Raw input instead: 4-byte little-endian samples at 44100 Hz");
    cmd->add_option("--channels", o->channels, "Channels of the --pcm input")->check(CLI::Range(1, 65535));
    cmd->add_option("--out,-o", o->out, "Write the signature stream of the one input to this file (- for stdout)");
    cmd->add_option("--show", o->show, "Peaks listed per file in the text output");
    cmd->add_flag("--json", o->json, "Print a JSON array with every peak of every file");
    add_raw_option(*cmd, o->raw);
    cmd->callback([o, &exit_code] {
      // The file argument is not marked as required because --pcm can stand in for it, so both are
      // counted here. One file plus --pcm makes two inputs, which --out refuses before anything is
      // read.
      const std::size_t inputs = o->files.size() + (o->pcm.empty() ? 0 : 1);
      if (inputs == 0) throw CLI::RequiredError("a file or --pcm");
      if (!o->out.empty() && inputs != 1) throw CLI::ValidationError("--out", "takes exactly one input");
      exit_code = run_signature(*o);
    });
  }
  {
    auto o = std::make_shared<DecodeOptions>();
    auto* cmd = app.add_subcommand("decode", "Print the format of audio files as the tool reads them");
    cmd->add_option("file", o->files, "Audio files or folders (- for standard input)")->required();
    cmd->add_option("--out,-o", o->out,
                    "Write the one input's samples at 44100 Hz as 4-byte little-endian PCM (- for stdout; the "
                    "description then goes to stderr)");
    cmd->add_flag("--json", o->json, "Print a JSON array (on stderr when the samples go to stdout)");
    add_raw_option(*cmd, o->raw);
    cmd->callback([o, &exit_code] {
      if (!o->out.empty() && o->files.size() != 1) throw CLI::ValidationError("--out", "takes exactly one input");
      exit_code = run_decode(*o);
    });
  }
  {
    auto o = std::make_shared<VoicesOptions>();
    auto* cmd = app.add_subcommand("voices", "Write the seeded ten-voice test signal (44100 Hz, mono)");
    cmd->add_option("--seed", o->seed, "64-bit seed")->required();
    cmd->add_option("--count", o->count, "Samples to write");
    cmd->add_option("--out,-o", o->out, "Output file (- for stdout)")->required();
    cmd->add_flag("--wav", o->wav, "Write a 32-bit WAV file instead of raw PCM bytes");
    cmd->add_flag("--json", o->json, "Describe what was written as JSON (on stderr when the output is stdout)");
    cmd->callback([o, &exit_code] { exit_code = run_voices(*o); });
  }
}

}  // namespace vesk::cli
