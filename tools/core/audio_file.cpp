// SPDX-License-Identifier: MIT
#include "audio_file.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "fft/plan.hpp"
#include "file_bytes.hpp"
#include "peaks/peaks.hpp"
#include "reference/signature_parse.hpp"
#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"
#include "wav/wav.hpp"

namespace vesk::tool {
namespace {

constexpr const char* kNotAudio = "not an audio file (format not recognised)";

// ---- RIFF/WAVE header -----------------------------------------------------

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

bool is_riff_wave(const std::uint8_t* p, std::size_t len) {
  return len >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVE", 4) == 0;
}

// The fields of a WAV file's first format and data chunks that route it
// and describe it. The chunk walk is the library reader's: every chunk up to
// both of them must fit in the file.
struct WavHead {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint64_t data_size = 0;
};

Result<WavHead> scan_wav(const std::uint8_t* bytes, std::size_t len) {
  WavHead head;
  bool fmt = false;
  bool data = false;
  std::uint64_t pos = 12;
  while (pos + 8 <= len) {
    const std::uint8_t* chunk = bytes + pos;
    const std::uint64_t size = le32(chunk + 4);
    const std::uint64_t room = len - pos - 8;
    const bool is_fmt = std::memcmp(chunk, "fmt ", 4) == 0;
    const bool is_data = std::memcmp(chunk, "data", 4) == 0;
    if (size > room) {
      const char* what = is_data ? "data chunk" : is_fmt ? "format chunk" : "chunk";
      return Failure{"truncated: " + std::string(what) + " of " + std::to_string(size) + " bytes, " +
                     std::to_string(room) + " left in the file"};
    }
    if (is_fmt && !fmt) {
      if (size < 16) return Failure{"truncated: format chunk shorter than 16 bytes"};
      head.tag = le16(chunk + 8);
      head.channels = le16(chunk + 10);
      head.rate = le32(chunk + 12);
      head.block_align = le16(chunk + 20);
      head.bits = le16(chunk + 22);
      fmt = true;
    } else if (is_data && !data) {
      head.data_size = size;
      data = true;
    }
    if (fmt && data) return head;
    pos += 8 + size + (size & 1u);
  }
  if (!fmt) return Failure{"bad WAV file: no format chunk"};
  return Failure{"bad WAV file: no data chunk"};
}

// The library's own reader takes integer PCM and IEEE float; a file in any
// other layout (the extensible one above all) goes to libsndfile.
bool library_layout(const WavHead& h) { return h.tag == 1 || h.tag == 3; }

std::string wav_format_text(const WavHead& h) {
  return std::string(h.tag == 3 ? "WAV float " : "WAV PCM ") + std::to_string(h.bits) + "-bit";
}

// Why the library refuses a WAV file, in its own words, or nothing when it
// refuses it by design (a layout it does not decode) and libsndfile may try.
std::optional<std::string> library_refusal(const std::uint8_t* data, std::size_t len) {
  const Result<wav::Wav, digest::Error> decoded = wav::decode(data, len);
  if (decoded) return "bad WAV file";
  if (decoded.error().as<digest::Unsupported>() != nullptr) return std::nullopt;
  return "bad WAV file: " + decoded.error().message();
}

// ---- libsndfile over memory -----------------------------------------------

struct MemorySource {
  const std::uint8_t* data;
  sf_count_t len;
  sf_count_t pos;
};

sf_count_t mem_length(void* user) { return static_cast<MemorySource*>(user)->len; }
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemorySource*>(user);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = m->len;
  const sf_count_t to = base + offset;
  if (to < 0 || to > m->len) return -1;
  m->pos = to;
  return m->pos;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemorySource*>(user);
  const sf_count_t n = std::max<sf_count_t>(0, std::min(count, m->len - m->pos));
  if (n > 0) std::memcpy(ptr, m->data + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}
sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* user) { return static_cast<MemorySource*>(user)->pos; }

class SoundFile {
 public:
  explicit SoundFile(SNDFILE* f) : f_(f) {}
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  ~SoundFile() { sf_close(f_); }
  SNDFILE* get() const { return f_; }

 private:
  SNDFILE* f_;
};

class Resampler {
 public:
  explicit Resampler(soxr_t s) : s_(s) {}
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler() { soxr_delete(s_); }
  soxr_t get() const { return s_; }

 private:
  soxr_t s_;
};

std::string subtype_text(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return "PCM 8-bit";
    case SF_FORMAT_PCM_16:
      return "PCM 16-bit";
    case SF_FORMAT_PCM_24:
      return "PCM 24-bit";
    case SF_FORMAT_PCM_32:
      return "PCM 32-bit";
    case SF_FORMAT_FLOAT:
      return "float 32-bit";
    case SF_FORMAT_DOUBLE:
      return "float 64-bit";
    case SF_FORMAT_ULAW:
      return "u-law";
    case SF_FORMAT_ALAW:
      return "A-law";
    case SF_FORMAT_IMA_ADPCM:
      return "IMA ADPCM";
    case SF_FORMAT_MS_ADPCM:
      return "MS ADPCM";
    case SF_FORMAT_GSM610:
      return "GSM 6.10";
    default:
      break;
  }
  SF_FORMAT_INFO info{};
  info.format = subtype;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) return info.name;
  return "encoding " + std::to_string(subtype);
}

std::string bits_text(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return "8-bit";
    case SF_FORMAT_PCM_16:
      return "16-bit";
    case SF_FORMAT_PCM_24:
      return "24-bit";
    default:
      return subtype_text(subtype);
  }
}

std::string sndfile_format_text(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int subtype = format & SF_FORMAT_SUBMASK;
  switch (major) {
    case SF_FORMAT_WAV:
      return "WAV " + subtype_text(subtype);
    case SF_FORMAT_WAVEX:
      return "WAV extensible " + subtype_text(subtype);
    case SF_FORMAT_RF64:
      return "RF64 " + subtype_text(subtype);
    case SF_FORMAT_W64:
      return "Wave64 " + subtype_text(subtype);
    case SF_FORMAT_AIFF:
      return "AIFF " + subtype_text(subtype);
    case SF_FORMAT_CAF:
      return "CAF " + subtype_text(subtype);
    case SF_FORMAT_AU:
      return "AU " + subtype_text(subtype);
    case SF_FORMAT_FLAC:
      return "FLAC " + bits_text(subtype);
    case SF_FORMAT_OGG:
      if (subtype == SF_FORMAT_VORBIS) return "Ogg Vorbis";
      if (subtype == SF_FORMAT_OPUS) return "Ogg Opus";
      return "Ogg " + subtype_text(subtype);
    case SF_FORMAT_MPEG:
      if (subtype == SF_FORMAT_MPEG_LAYER_III) return "MP3";
      if (subtype == SF_FORMAT_MPEG_LAYER_II) return "MP2";
      return "MPEG audio";
    default:
      break;
  }
  SF_FORMAT_INFO info{};
  info.format = major;
  std::string name = "audio";
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) name = info.name;
  return name + " " + subtype_text(subtype);
}

// NaN (a float file may hold one, and resampling spreads it) reads as 0,
// as in the library's own WAV reader; converting it would be undefined.
std::int32_t full_scale(double x) {
  if (std::isnan(x)) return 0;
  const double y = std::nearbyint(x * 2147483648.0);
  return static_cast<std::int32_t>(std::clamp(y, -2147483648.0, 2147483647.0));
}

constexpr sf_count_t kBlockFrames = 1 << 15;

// Reads every frame at the file's own rate as full-scale 32-bit integers.
Result<std::vector<std::int32_t>> read_native(SNDFILE* f, int channels, sf_count_t& frames) {
  std::vector<std::int32_t> out;
  std::vector<int> block(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(channels));
  for (;;) {
    const sf_count_t got = sf_readf_int(f, block.data(), kBlockFrames);
    if (got <= 0) break;
    frames += got;
    out.insert(out.end(), block.begin(), block.begin() + got * channels);
  }
  return out;
}

// Reads every frame as doubles in [-1, 1] and resamples them to 44100 Hz,
// one block at a time so that only the output is held whole.
Result<std::vector<std::int32_t>> read_resampled(SNDFILE* f, int rate, int channels, sf_count_t& frames) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the tool already runs one file per core.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t s = soxr_create(rate, kSampleRate, static_cast<unsigned>(channels), &err, &io, &quality, &runtime);
  if (s == nullptr || err != nullptr) {
    soxr_delete(s);
    return Failure{std::string("cannot resample: ") + (err != nullptr ? err : "resampler not created")};
  }
  Resampler resampler(s);

  const auto ch = static_cast<std::size_t>(channels);
  std::vector<double> in(static_cast<std::size_t>(kBlockFrames) * ch);
  // Room for one block's output at the largest ratio of supported rates.
  const double ratio = static_cast<double>(kSampleRate) / rate;
  const auto out_frames = static_cast<std::size_t>(std::ceil(static_cast<double>(kBlockFrames) * ratio)) + 64;
  std::vector<double> out(out_frames * ch);
  std::vector<std::int32_t> samples;
  auto take = [&](std::size_t done) {
    for (std::size_t i = 0; i < done * ch; ++i) samples.push_back(full_scale(out[i]));
  };

  for (;;) {
    const sf_count_t got = sf_readf_double(f, in.data(), kBlockFrames);
    if (got <= 0) break;
    frames += got;
    std::size_t consumed = 0;
    const auto n = static_cast<std::size_t>(got);
    while (consumed < n) {
      std::size_t idone = 0;
      std::size_t odone = 0;
      err = soxr_process(s, in.data() + consumed * ch, n - consumed, &idone, out.data(), out_frames, &odone);
      if (err != nullptr) return Failure{std::string("cannot resample: ") + err};
      take(odone);
      consumed += idone;
      if (idone == 0 && odone == 0) break;
    }
  }
  // Drain what the filter still holds.
  for (;;) {
    std::size_t odone = 0;
    err = soxr_process(s, nullptr, 0, nullptr, out.data(), out_frames, &odone);
    if (err != nullptr) return Failure{std::string("cannot resample: ") + err};
    if (odone == 0) break;
    take(odone);
  }
  return samples;
}

Result<Audio> read_with_sndfile(const std::uint8_t* data, std::size_t len) {
  if (len > static_cast<std::size_t>(std::numeric_limits<sf_count_t>::max())) return Failure{"file too large"};
  MemorySource source{data, static_cast<sf_count_t>(len), 0};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* f = nullptr;
  {
    // A failed open leaves its reason in libsndfile's one global error
    // slot; files opened on other threads must not overwrite it meanwhile.
    static std::mutex open_mutex;
    std::lock_guard<std::mutex> lock(open_mutex);
    f = sf_open_virtual(&io, SFM_READ, &info, &source);
    if (f == nullptr) {
      if (sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT) return Failure{kNotAudio};
      return Failure{std::string("unreadable audio: ") + sf_strerror(nullptr)};
    }
  }
  SoundFile file(f);
  if (info.channels < 1 || info.channels > 65535) return Failure{"unsupported channel count"};
  if (info.samplerate < 1) return Failure{"bad sample rate"};
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);

  Audio audio;
  audio.info.format = sndfile_format_text(info.format);
  audio.info.source_rate = static_cast<std::uint32_t>(info.samplerate);
  audio.info.channels = static_cast<std::uint16_t>(info.channels);

  sf_count_t frames_read = 0;
  Result<std::vector<std::int32_t>> samples = info.samplerate == static_cast<int>(kSampleRate)
                                                  ? read_native(f, info.channels, frames_read)
                                                  : read_resampled(f, info.samplerate, info.channels, frames_read);
  if (!samples) return samples.error();
  audio.samples = std::move(samples).value();
  if (sf_error(f) != SF_ERR_NO_ERROR) return Failure{std::string("unreadable audio: ") + sf_strerror(f)};
  // MP3 frame counts may be estimates; every other format states its length.
  const bool exact_length = (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG;
  if (exact_length && info.frames > 0 && info.frames != SF_COUNT_MAX && frames_read < info.frames) {
    return Failure{"truncated: " + std::to_string(frames_read) + " of " + std::to_string(info.frames) +
                   " frames present"};
  }
  audio.info.seconds = static_cast<double>(frames_read) / info.samplerate;
  return audio;
}

// ---- The library's own WAV path ----------------------------------------------

struct Owned {
  std::uint8_t* ptr = nullptr;
  std::size_t len = 0;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { vesk_audio_free(ptr, len); }
};

// A WAV file routed to the library (format PCM or float, 44100 Hz).
bool library_wav(const WavHead& h) { return library_layout(h) && h.rate == kSampleRate; }

AudioInfo library_info(const WavHead& h) {
  AudioInfo info;
  info.format = wav_format_text(h);
  info.source_rate = h.rate;
  info.channels = h.channels;
  const std::uint64_t frames = h.block_align == 0 ? 0 : h.data_size / h.block_align;
  info.seconds = static_cast<double>(frames) / h.rate;
  return info;
}

Result<Audio> decode_with_library(const std::uint8_t* data, std::size_t len, const WavHead& h) {
  Owned stream;
  if (vesk_audio_decode_wav(data, len, &stream.ptr, &stream.len) != VESK_AUDIO_OK) {
    std::optional<std::string> refusal = library_refusal(data, len);
    if (!refusal) return read_with_sndfile(data, len);
    return Failure{*refusal};
  }
  std::uint32_t count = 0;
  const std::uint8_t* first = nullptr;
  std::size_t bytes = 0;
  if (vesk_audio_decode_info(stream.ptr, stream.len, nullptr, nullptr, nullptr, nullptr, &count) != VESK_AUDIO_OK ||
      vesk_audio_decode_samples(stream.ptr, stream.len, &first, &bytes) != VESK_AUDIO_OK) {
    return Failure{"decoded-audio stream does not parse"};
  }
  Audio audio;
  audio.info = library_info(h);
  audio.samples.resize(count);
  vesk_audio_pcm_to_samples(first, bytes, audio.samples.data(), audio.samples.size());
  return audio;
}

// Where a file goes: the library's reader, or libsndfile; or why neither.
struct Route {
  std::optional<WavHead> library;  // set when the library reads it
};

Result<Route> route(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return Failure{"empty file"};
  if (!is_riff_wave(data, len)) return Route{};
  Result<WavHead> head = scan_wav(data, len);
  if (!head) return head.error();
  if (library_wav(head.value())) return Route{head.value()};
  return Route{};
}

}  // namespace

Result<Audio> read_audio_bytes(const std::uint8_t* data, std::size_t len) {
  Result<Route> r = route(data, len);
  if (!r) return r.error();
  if (r.value().library) return decode_with_library(data, len, *r.value().library);
  return read_with_sndfile(data, len);
}

Result<Audio> read_audio(const std::string& path) {
  Result<FileBytes> bytes = FileBytes::open(path);
  if (!bytes) return bytes.error();
  return read_audio_bytes(bytes.value().data(), bytes.value().size());
}

namespace {

// The signature of a mapped 44.1 kHz WAV file, by the same block reader
// vesk_audio_signature_wav runs (wav::inspect, wav::decode_samples, the
// streamed peaks::signature), so the bytes are the library's. The signature
// reads forward, so the pages it has passed are handed back to the kernel as
// it goes and the file never becomes resident whole; a page read again would
// only be faulted in from the file once more.
std::optional<peaks::Signature> signature_of_mapped_wav(const std::uint8_t* map, std::size_t len) {
  const auto found = wav::inspect(map, len);
  if (!found || found.value().sample_rate != 44100) return std::nullopt;
  const wav::Layout& layout = found.value();
  const std::size_t width = std::max<std::size_t>(1, layout.bits_per_sample / 8u);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  const std::size_t keep = std::size_t{1} << 20;  // stays resident behind the read position
  const std::size_t step = std::size_t{4} << 20;  // released at a time: few calls, little resident
  const auto start = static_cast<std::size_t>(layout.data - map);
  std::size_t released = 0;
  const auto decode = [&](std::size_t first, std::size_t count, std::int32_t* out) {
    wav::decode_samples(layout, first, count, out);
    const std::size_t at = start + first * width;
    if (at <= keep) return;
    const std::size_t upto = (at - keep) / page * page;
    if (upto < released + step) return;
    ::madvise(const_cast<std::uint8_t*>(map) + released, upto - released, MADV_DONTNEED);
    released = upto;
  };
  peaks::DecodedSource<decltype(decode)> source(decode, layout.channels);
  Result<peaks::Signature> sig = peaks::signature(layout.samples, layout.channels, source, fft::Kernel::Auto);
  if (!sig) return std::nullopt;
  return std::move(sig).value();
}

// Fingerprint of a file's bytes; `mapped` says they are a read-only mapping
// whose pages may be released.
Result<Fingerprint> fingerprint_route(const std::uint8_t* data, std::size_t len, bool mapped) {
  Result<Route> r = route(data, len);
  if (!r) return r.error();
  if (r.value().library && mapped) {
    std::optional<peaks::Signature> sig = signature_of_mapped_wav(data, len);
    if (sig) return Fingerprint{library_info(*r.value().library), std::move(*sig)};
  }
  if (r.value().library) {
    Owned stream;
    if (vesk_audio_signature_wav(data, len, &stream.ptr, &stream.len) == VESK_AUDIO_OK) {
      Result<peaks::Signature> sig = reference::parse_signature_stream(stream.ptr, stream.len);
      if (!sig) return Failure{"signature stream: " + sig.error().text};
      return Fingerprint{library_info(*r.value().library), std::move(sig).value()};
    }
    std::optional<std::string> refusal = library_refusal(data, len);
    if (refusal) return Failure{*refusal};
  }
  Result<Audio> audio = read_with_sndfile(data, len);
  if (!audio) return audio.error();
  Result<peaks::Signature> sig = peaks::signature(audio.value().samples, audio.value().info.channels);
  if (!sig) return sig.error();
  return Fingerprint{std::move(audio.value().info), std::move(sig).value()};
}

}  // namespace

Result<Fingerprint> fingerprint_bytes(const std::uint8_t* data, std::size_t len) {
  return fingerprint_route(data, len, false);
}

Result<Fingerprint> fingerprint_file(const std::string& path) {
  Result<FileBytes> bytes = FileBytes::open(path);
  if (!bytes) return bytes.error();
  return fingerprint_route(bytes.value().data(), bytes.value().size(), bytes.value().mapped());
}

}  // namespace vesk::tool
