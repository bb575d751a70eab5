// SPDX-License-Identifier: MIT
#include "audio_file.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "ffmpeg_source.hpp"
#include "peaks/peaks.hpp"
#include "resampler.hpp"
#include "wav/wav.hpp"

namespace vesk::tool {
namespace {

// A stream that ends within this many bytes is read whole, as a file in
// memory would be.
constexpr std::size_t kStreamHead = 64u << 10;
// Samples per block on the library's WAV route.
constexpr std::size_t kBlockSamples = 1u << 16;

// ---- RIFF/WAVE header -----------------------------------------------------

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to 32 bits before its shift; shifted as a plain int, a top byte of 0x80 or
// more would reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The length is tested first, so neither comparison reads beyond a shorter buffer. The four bytes
// between the two tags, the RIFF size, are not looked at.
bool is_riff_wave(const std::uint8_t* p, std::size_t len) {
  return len >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVE", 4) == 0;
}

// The fields of a WAV file's first format and data chunks that route it and
// describe it. The chunk walk is the library reader's: every chunk up to both
// of them must fit in the file.
struct WavHead {
  // library_wav() accepts 1 (integer PCM) and 3 (IEEE float); any other value sends the file to
  // FFmpeg.
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  // Bytes of one frame over all channels. It divides data_size into frames, so it is tested for
  // zero before each use.
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint64_t data_size = 0;
  std::uint64_t data_start = 0;  // first byte of the data chunk's payload
  bool cut = false;              // the data chunk runs past the end of the file
};

// Walks the chunks of a RIFF/WAVE file of `len` bytes, reading what it needs
// through `read(pos, n, out)`. Nothing when a chunk before the data does not
// fit; a data chunk that runs past the end is marked cut (the file is then
// left to FFmpeg, which reads what is there).
template <class Read>
std::optional<WavHead> walk_wav(std::uint64_t len, Read read) {
  // The walk starts at byte 12, past the RIFF header, and keeps the first format chunk and the
  // first data chunk it meets. A failed read and a missing chunk both give nothing, so the caller
  // asks the source for an error to tell them apart.
  WavHead head;
  bool fmt = false;
  bool data = false;
  std::uint64_t pos = 12;
  while (pos + 8 <= len) {
    std::uint8_t chunk[8];
    if (!read(pos, 8, chunk)) return std::nullopt;
    const std::uint64_t size = le32(chunk + 4);
    // Cannot wrap, since the loop condition has already shown that the chunk's 8-byte header fits.
    const std::uint64_t room = len - pos - 8;
    const bool is_fmt = std::memcmp(chunk, "fmt ", 4) == 0;
    const bool is_data = std::memcmp(chunk, "data", 4) == 0;
    // The one chunk allowed to overrun the file is a data chunk that follows the format. It
    // completes the pair, so the walk returns below and never steps past the end.
    if (size > room && !(is_data && fmt)) return std::nullopt;
    if (is_fmt && !fmt) {
      if (size < 16) return std::nullopt;
      // At most 40 bytes of the chunk are read, and a shorter chunk leaves the rest zero. The
      // fields below lie in the first 16 bytes, which the size test guarantees.
      std::uint8_t body[40] = {};
      if (!read(pos + 8, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof body)), body))
        return std::nullopt;
      head.tag = le16(body);
      head.channels = le16(body + 2);
      head.rate = le32(body + 4);
      head.block_align = le16(body + 12);
      head.bits = le16(body + 14);
      fmt = true;
    } else if (is_data && !data) {
      head.data_size = size;
      head.data_start = pos + 8;
      head.cut = size > room;
      data = true;
    }
    // The chunks may come in either order. Whatever follows the second of them is never read, so
    // damage there does not matter.
    if (fmt && data) return head;
    // Chunks are padded to an even length and the size leaves the pad byte out: a chunk of 5 bytes
    // moves the walk on by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1u);
  }
  return std::nullopt;
}

// Integer PCM or IEEE float at 44100 Hz: the library's reader takes it.
bool library_wav(const WavHead& h) { return (h.tag == 1 || h.tag == 3) && h.rate == kSampleRate && !h.cut; }

// Adds a warning only when none is set yet and more than 0.1 s is missing. With a header of 10 s,
// 9.95 s present passes silently (10.05 is not below 10), while 9.8 s is reported.
void warn_short(AudioInfo& info, double header_seconds) {
  if (!info.warning.empty() || !(info.seconds + 0.1 < header_seconds)) return;
  char buf[128];
  std::snprintf(buf, sizeof buf, "shorter than its header says: %.3f of %.3f s present", info.seconds, header_seconds);
  info.warning = buf;
}

// Both WAV routes take their format text from here, so a file and a stream of the same layout are
// described alike.
std::string wav_format_text(std::uint16_t tag, std::uint16_t bits) {
  return std::string(tag == 3 ? "WAV float " : "WAV PCM ") + std::to_string(bits) + "-bit";
}

// The length comes from the header alone: 176400 data bytes at a block_align of 4 are 44100
// frames, 1 s at 44100 Hz. The division by the rate relies on library_wav() having accepted the
// head.
AudioInfo library_info(const WavHead& h) {
  AudioInfo info;
  info.format = wav_format_text(h.tag, h.bits);
  info.source_rate = h.rate;
  info.channels = h.channels;
  const std::uint64_t frames = h.block_align == 0 ? 0 : h.data_size / h.block_align;
  info.seconds = static_cast<double>(frames) / h.rate;
  return info;
}

// Anonymous memory of a file's length that holds only the bytes of its
// header walk, so that the library's own checks (wav::inspect) run on the
// real header without the file being mapped or read whole. Untouched pages
// cost nothing.
class HeaderView {
 public:
  // A failed mapping leaves data() null instead of raising an error; decode_seekable() then passes
  // over the library's route and goes to FFmpeg.
  explicit HeaderView(std::size_t len) : len_(len) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    map_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  // The destructor unmaps the range, so a copy would unmap the same pages a second time.
  HeaderView(const HeaderView&) = delete;
  HeaderView& operator=(const HeaderView&) = delete;
  ~HeaderView() {
    if (map_ != nullptr) ::munmap(map_, len_);
  }
  std::uint8_t* data() const { return map_; }

 private:
  std::uint8_t* map_;
  std::size_t len_;
};

// The library's WAV route: samples read a block at a time from `src` and
// converted by wav::decode_samples, so they are exactly the library's.
Result<AudioInfo> library_blocks(ByteSource& src, const wav::Layout& layout, const WavHead& head,
                                 std::uint64_t data_start, AudioSink& sink) {
  AudioInfo info = library_info(head);
  Result<bool> go = sink.begin(info);
  if (!go) return go.error();
  // A sink that answers false wants the description only, so the call succeeds without reading any
  // audio.
  if (!go.value()) return info;
  const std::size_t width = std::max<std::size_t>(1, layout.bits_per_sample / 8u);
  // Rounded down to whole frames so that no frame is split between blocks: 6 channels give 65536 /
  // 6 = 10922 frames, or 65532 samples.
  const std::size_t block = std::max<std::size_t>(1, kBlockSamples / layout.channels) * layout.channels;
  std::vector<std::uint8_t> bytes(block * width);
  std::vector<std::int32_t> samples(block);
  if (!src.seek(data_start)) return Failure{"cannot read the data chunk"};
  for (std::size_t first = 0; first < layout.samples; first += block) {
    const std::size_t count = std::min(block, layout.samples - first);
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so the block is filled in a loop; only a read of 0
    // ends it.
    while (done < count * width) {
      const std::size_t got = src.read(bytes.data() + done, count * width - done);
      if (got == 0) break;
      done += got;
    }
    // The header walk found the whole data chunk inside the file, so a short block here is a
    // failure and not a normal end. The source's own error is preferred when it has one.
    if (done < count * width) return Failure{src.error() ? *src.error() : "the file ended early"};
    // The copy keeps the format but points at this block alone, which is why decode_samples() is
    // always asked to start from sample 0.
    wav::Layout part = layout;
    part.data = bytes.data();
    part.samples = count;
    wav::decode_samples(part, 0, count, samples.data());
    // A sink that returns false has heard enough; the result is still a success, with the length
    // from the header.
    if (!sink.samples(samples.data(), count / layout.channels)) break;
  }
  return info;
}

// A WAV stream at 44100 Hz in the library's layouts, whatever its lengths
// say: 0 and 0xFFFFFFFF (a header never finished, a stream) and a length
// past the end all read to the end of the stream. The data chunk must start
// within `head`.
std::optional<wav::Layout> stream_wav_layout(const std::vector<std::uint8_t>& head, std::uint64_t& data_start,
                                             std::uint64_t& data_size) {
  // Unlike walk_wav(), this sees only the bytes already pulled and cannot ask for more. Nothing is
  // consumed, so when it returns nothing the same bytes still go to FFmpeg from the start.
  const std::uint8_t* p = head.data();
  const std::size_t len = head.size();
  if (!is_riff_wave(p, len)) return std::nullopt;
  std::optional<wav::Layout> layout;
  std::size_t pos = 12;
  while (pos + 8 <= len) {
    const std::uint32_t size = le32(p + pos + 4);
    // The 16 bytes of format fields must lie inside the head. When they do not, the chunk is
    // stepped over and the search ends without a layout.
    if (std::memcmp(p + pos, "fmt ", 4) == 0 && size >= 16 && pos + 8 + 16 <= len) {
      const std::uint16_t tag = le16(p + pos + 8);
      wav::Layout l;
      l.channels = le16(p + pos + 10);
      l.sample_rate = le32(p + pos + 12);
      l.bits_per_sample = le16(p + pos + 22);
      l.format = tag == 3 ? wav::SampleFormat::Float : wav::SampleFormat::Pcm;
      const std::uint16_t bits = l.bits_per_sample;
      const bool pcm_ok = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool float_ok = tag == 3 && (bits == 32 || bits == 64);
      if (!(pcm_ok || float_ok) || l.channels == 0 || l.sample_rate != kSampleRate) return std::nullopt;
      // Only tightly packed frames are taken, for example 2 * (24 / 8) = 6 bytes for 24-bit
      // stereo. stream_wav() computes its frame size the same way, so any padding inside a frame
      // would shift every later sample.
      if (le16(p + pos + 20) != l.channels * (bits / 8)) return std::nullopt;
      layout = l;
    } else if (std::memcmp(p + pos, "data", 4) == 0) {
      // A data chunk ahead of the format cannot be interpreted yet, so the stream is left to
      // FFmpeg.
      if (!layout) return std::nullopt;
      data_start = pos + 8;
      // The largest 64-bit value stands for a length the header does not tell; stream_wav()
      // compares against it and then reads until the source ends.
      data_size = size == 0 || size == 0xFFFFFFFFu ? std::numeric_limits<std::uint64_t>::max() : size;
      return layout;
    }
    // Widened before the addition so that a size near 2^32 does not wrap in 32 bits and send the
    // walk backwards.
    pos += 8 + std::size_t{size} + (size & 1u);
  }
  return std::nullopt;
}

// Decodes as data arrives, in whole frames, and corrects the length at the end from the frames
// really decoded. `src` must stand at the first byte of the stream, because the header is skipped
// by reading it.
Result<AudioInfo> stream_wav(ByteSource& src, wav::Layout layout, std::uint64_t data_start, std::uint64_t data_size,
                             AudioSink& sink) {
  AudioInfo info;
  info.format = wav_format_text(layout.format == wav::SampleFormat::Float ? 3 : 1, layout.bits_per_sample);
  info.source_rate = layout.sample_rate;
  info.channels = layout.channels;
  const std::size_t width = layout.bits_per_sample / 8u;
  const std::size_t frame_bytes = width * layout.channels;
  const bool told = data_size != std::numeric_limits<std::uint64_t>::max();
  // An untold length is announced to the sink as 0 s; the real one is known only after the last
  // read.
  info.seconds = told ? static_cast<double>(data_size / frame_bytes) / kSampleRate : 0.0;
  Result<bool> go = sink.begin(info);
  if (!go) return go.error();
  if (!go.value()) return info;
  // The payload starts inside the head, so this buffer is never larger than the head that was
  // pulled.
  std::vector<std::uint8_t> skip(static_cast<std::size_t>(data_start));
  std::size_t skipped = 0;
  while (skipped < skip.size()) {
    const std::size_t got = src.read(skip.data() + skipped, skip.size() - skipped);
    if (got == 0) return Failure{"cannot read the stream"};
    skipped += got;
  }
  const std::size_t block_frames = std::max<std::size_t>(1, kBlockSamples / layout.channels);
  std::vector<std::uint8_t> bytes(block_frames * frame_bytes);
  std::vector<std::int32_t> samples(block_frames * layout.channels);
  std::uint64_t left = data_size;
  std::uint64_t frames = 0;
  std::size_t held = 0;  // bytes of a partial frame carried to the next read
  for (;;) {
    // Bounded by the free room in the buffer and by what the data chunk still holds, so chunks
    // after the audio are not decoded as samples. There is always room, since `held` stays below
    // one frame.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - held, left));
    if (want == 0 && held == 0) break;
    const std::size_t got = want == 0 ? 0 : src.read(bytes.data() + held, want);
    if (got == 0) break;
    left -= got;
    const std::size_t have = held + got;
    const std::size_t whole = have / frame_bytes;
    if (whole > 0) {
      wav::Layout part = layout;
      part.data = bytes.data();
      part.samples = whole * layout.channels;
      wav::decode_samples(part, 0, part.samples, samples.data());
      frames += whole;
      if (!sink.samples(samples.data(), whole)) return info;
    }
    // Reads may end anywhere. With 4-byte frames, 10 bytes in hand decode as 2 frames and the last
    // 2 bytes move to the front, where the next read continues them. A partial frame left at the
    // end is dropped.
    held = have - whole * frame_bytes;
    std::memmove(bytes.data(), bytes.data() + whole * frame_bytes, held);
  }
  // A read of 0 means either the end or a failure, so the error is checked before the length is
  // settled.
  if (src.error()) return Failure{*src.error()};
  const double header = info.seconds;
  info.seconds = static_cast<double>(frames) / kSampleRate;
  // Only a told length can be compared; one past the end of the stream leads to the warning.
  if (told) warn_short(info, header);
  return info;
}

// FFmpeg's route, with the sink's begin() as its gate.
Result<AudioInfo> with_ffmpeg(ByteSource& src, AudioSink& sink) {
  return decode_with_ffmpeg(
      src, [&sink](const AudioInfo& info) { return sink.begin(info); },
      [&sink](const std::int32_t* data, std::size_t frames) { return sink.samples(data, frames); });
}

// A seekable source: the library's reader when it takes the file, else
// FFmpeg. `whole` is the file's bytes when they are in memory already.
Result<AudioInfo> decode_seekable(ByteSource& src, const std::uint8_t* whole, AudioSink& sink) {
  // Requires a source whose size is known; decode_file() sends the others to decode_stream().
  const std::uint64_t len = *src.size();
  if (len == 0) return Failure{"empty file"};
  std::uint8_t magic[12] = {};
  double cut_wav_seconds = 0.0;  // the length a cut WAV file's header gives
  if (len >= 12 && src.read_at(0, magic, sizeof magic) && is_riff_wave(magic, sizeof magic) &&
      len <= std::numeric_limits<std::size_t>::max()) {
    const auto n = static_cast<std::size_t>(len);
    std::optional<HeaderView> view;
    const std::uint8_t* bytes = whole;
    if (bytes == nullptr) {
      view.emplace(n);
      bytes = view->data();
    }
    // Set only when the file is not in memory. Each piece the walk reads is then copied to its own
    // position in the view, so offsets there equal offsets in the file.
    std::uint8_t* fill = view ? view->data() : nullptr;
    const auto read = [&](std::uint64_t pos, std::size_t count, std::uint8_t* out) {
      if (!src.read_at(pos, out, count)) return false;
      if (fill != nullptr) std::memcpy(fill + pos, out, count);
      return true;
    };
    if (bytes != nullptr) {
      // The walk begins at byte 12, so the RIFF header has to be put into the view separately for
      // wav::inspect() to find it.
      if (fill != nullptr) std::memcpy(fill, magic, sizeof magic);
      const std::optional<WavHead> head = walk_wav(len, read);
      // Checked before the head is used, because a failed read would otherwise look like a file
      // without the needed chunks and be handed to FFmpeg.
      if (src.error()) return Failure{*src.error()};
      // Applies to every WAV file whose header could be walked, including those that would go on
      // to FFmpeg.
      if (head && (head->rate < kMinSourceRate || head->rate > kMaxSourceRate))
        return Failure{rate_refusal(head->rate)};
      // Kept for the end: FFmpeg decodes what is present of a cut file, and its length is then
      // compared with this one.
      if (head && head->cut && head->block_align != 0 && head->rate != 0)
        cut_wav_seconds = static_cast<double>(head->data_size / head->block_align) / head->rate;
      if (head && library_wav(*head)) {
        const auto found = wav::inspect(bytes, n);
        if (found) {
          // Turned into an offset because the view holds no audio, only header bytes;
          // library_blocks() reads the samples from `src` at that position.
          const std::uint64_t start = static_cast<std::uint64_t>(found.value().data - bytes);
          return library_blocks(src, found.value(), *head, start, sink);
        }
        // Refusals other than a short file are the library's to explain.
        if (found.error().as<digest::Truncated>() == nullptr && found.error().as<digest::Unsupported>() == nullptr)
          return Failure{"bad WAV file: " + found.error().message()};
      }
    }
  }
  // FFmpeg must see the file from its first byte, wherever the header reads left the source.
  if (!src.seek(0)) return Failure{"cannot read the file"};
  Result<AudioInfo> info = with_ffmpeg(src, sink);
  if (info && cut_wav_seconds > 0) warn_short(info.value(), cut_wav_seconds);
  return info;
}

// The signature is finished only after the decode has succeeded, so a failure midway yields the
// decoder's error and never the fingerprint of a part.
Result<Fingerprint> fingerprint(const std::function<Result<AudioInfo>(AudioSink&)>& decode) {
  SignatureSink sink;
  Result<AudioInfo> info = decode(sink);
  if (!info) return info.error();
  Result<peaks::Signature> sig = sink.finish();
  if (!sig) return sig.error();
  return Fingerprint{std::move(info).value(), std::move(sig).value()};
}

}  // namespace

namespace {

// Collects every sample.
class CollectSink final : public AudioSink {
 public:
  explicit CollectSink(Audio& audio) : audio_(audio) {}
  Result<bool> begin(const AudioInfo& info) override {
    // Stored at once because samples() needs the channel count to turn frames into a number of
    // samples.
    audio_.info = info;
    return true;
  }
  bool samples(const std::int32_t* data, std::size_t frames) override {
    audio_.samples.insert(audio_.samples.end(), data, data + frames * audio_.info.channels);
    return true;
  }

 private:
  Audio& audio_;
};

}  // namespace

Result<Audio> collect(const std::function<Result<AudioInfo>(AudioSink&)>& decode) {
  Audio audio;
  CollectSink sink(audio);
  Result<AudioInfo> info = decode(sink);
  if (!info) return info.error();
  // Replaces what begin() stored, since the decoders may settle the length and the warning only
  // after the last sample.
  audio.info = std::move(info).value();
  return audio;
}

// Must run before samples(), which uses the stream made here without a test. Calling it again
// starts a new signature. Zero channels are refused.
Result<bool> SignatureSink::begin(const AudioInfo& info) {
  Result<peaks::IncrementalSignature> s = peaks::IncrementalSignature::create();
  if (!s) return s.error();
  stream_.emplace(std::move(s).value());
  channels_ = info.channels;
  return channels_ != 0 ? Result<bool>(true) : Result<bool>(Failure{peaks::kNoChannels});
}

bool SignatureSink::samples(const std::int32_t* data, std::size_t frames) {
  stream_->push(data, frames, channels_);
  return true;
}

Result<peaks::Signature> SignatureSink::finish() {
  // Without a begin() that made a stream there is nothing to finish, and the result is an empty
  // signature.
  if (!stream_) return peaks::Signature{};
  return stream_->finish();
}

Result<AudioInfo> decode_file(const std::string& path, AudioSink& sink) {
  Result<std::unique_ptr<ByteSource>> src = open_byte_source(path);
  if (!src) return src.error();
  ByteSource& s = *src.value();
  if (!s.size()) {
    // A pipe or a device named by path: read as a stream.
    return decode_stream(
        [&s](std::uint8_t* buf, std::size_t len) -> long {
          // A source reports both its end and a failure as 0 bytes, while a Pull tells them apart,
          // so a failure is turned into -1 here.
          const std::size_t got = s.read(buf, len);
          if (got == 0 && s.error()) return -1;
          return static_cast<long>(got);
        },
        sink);
  }
  return decode_seekable(s, nullptr, sink);
}

Result<AudioInfo> decode_bytes(const std::uint8_t* data, std::size_t len, AudioSink& sink) {
  if (len == 0) return Failure{"empty file"};
  std::unique_ptr<ByteSource> src = memory_source(data, len);
  // Passing `data` along lets the header checks run on the bytes themselves, with no HeaderView.
  return decode_seekable(*src, data, sink);
}

// A stream that ends within the head takes the same path as a file in memory. A longer one is
// tried as a 44100 Hz WAV and otherwise goes to FFmpeg.
Result<AudioInfo> decode_stream(const Pull& pull, AudioSink& sink) {
  Result<Head> head = read_head(pull, kStreamHead);
  if (!head) return head.error();
  if (head.value().complete) {
    const std::vector<std::uint8_t>& bytes = head.value().bytes;
    return decode_bytes(bytes.data(), bytes.size(), sink);
  }
  std::uint64_t data_start = 0;
  std::uint64_t data_size = 0;
  const std::optional<wav::Layout> layout = stream_wav_layout(head.value().bytes, data_start, data_size);
  // The layout is read first because the head is moved away here. The new source gives the head's
  // bytes again before pulling more, so both routes start at the beginning of the stream.
  std::unique_ptr<ByteSource> src = stream_source(std::move(head.value().bytes), pull);
  if (layout) return stream_wav(*src, *layout, data_start, data_size, sink);
  return with_ffmpeg(*src, sink);
}

Result<Audio> read_audio(const std::string& path) {
  return collect([&](AudioSink& sink) { return decode_file(path, sink); });
}

Result<Audio> read_audio_bytes(const std::uint8_t* data, std::size_t len) {
  return collect([&](AudioSink& sink) { return decode_bytes(data, len, sink); });
}

Result<Fingerprint> fingerprint_file(const std::string& path) {
  return fingerprint([&](AudioSink& sink) { return decode_file(path, sink); });
}

Result<Fingerprint> fingerprint_bytes(const std::uint8_t* data, std::size_t len) {
  return fingerprint([&](AudioSink& sink) { return decode_bytes(data, len, sink); });
}

Result<Fingerprint> fingerprint_stream(const Pull& pull) {
  return fingerprint([&](AudioSink& sink) { return decode_stream(pull, sink); });
}

// ---- Raw PCM -----------------------------------------------------------------

namespace {

// One row of the table below. `width` must equal the number of bytes `value` reads, since
// decode_raw() steps through the input by it.
struct RawEncoding {
  const char* name;
  std::size_t width;
  double (*value)(const std::uint8_t*);
};

// Unsigned 8-bit audio has its zero at 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes
// 127/128.
double raw_u8(const std::uint8_t* p) { return (static_cast<double>(p[0]) - 128.0) / 128.0; }
double raw_s8(const std::uint8_t* p) { return static_cast<double>(static_cast<std::int8_t>(p[0])) / 128.0; }
double raw_s16le(const std::uint8_t* p) { return static_cast<double>(static_cast<std::int16_t>(le16(p))) / 32768.0; }
double raw_s16be(const std::uint8_t* p) {
  return static_cast<double>(static_cast<std::int16_t>((p[0] << 8) | p[1])) / 32768.0;
}
double raw_s24le(const std::uint8_t* p) {
  // The three bytes go into the top of the word, so the sample's sign bit becomes the word's and
  // no separate sign extension is needed. The bytes 00 00 40 make 0x40000000, which is 0.5 after
  // the division.
  const std::uint32_t u = std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 24;
  return static_cast<double>(static_cast<std::int32_t>(u)) / 2147483648.0;
}
double raw_s32le(const std::uint8_t* p) {
  return static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0;
}
// Floats are passed on as they are, neither scaled nor clipped. The copy through memcpy
// reinterprets the bits without breaking the aliasing rules.
double raw_f32le(const std::uint8_t* p) {
  const std::uint32_t u = le32(p);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return static_cast<double>(f);
}
double raw_f64le(const std::uint8_t* p) {
  const std::uint64_t u = std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// The order here is also the order in which the usage message lists the names.
constexpr RawEncoding kRawEncodings[] = {{"u8", 1, raw_u8},       {"s8", 1, raw_s8},       {"s16le", 2, raw_s16le},
                                         {"s16be", 2, raw_s16be}, {"s24le", 3, raw_s24le}, {"s32le", 4, raw_s32le},
                                         {"f32le", 4, raw_f32le}, {"f64le", 8, raw_f64le}};

const RawEncoding* raw_encoding(const std::string& name) {
  for (const RawEncoding& e : kRawEncodings)
    if (name == e.name) return &e;
  return nullptr;
}

// Nine digits at most: 999999999 fits in 32 bits, so stoull() cannot throw and the later narrowing
// of the rate loses nothing.
std::optional<std::uint64_t> parse_count(const std::string& s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(s);
}

}  // namespace

Result<RawLayout> parse_raw_layout(const std::string& text) {
  const std::size_t a = text.find(':');
  // For s16le:2:44100 the colons are at 5 and 7, giving "s16le", "2" and "44100". A third colon
  // ends up in the rate and fails the digit test.
  const std::size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  std::string names;
  for (const RawEncoding& e : kRawEncodings) names += std::string(names.empty() ? "" : ", ") + e.name;
  const std::string usage = "raw layout is ENCODING:CHANNELS:RATE, e.g. s16le:2:44100 (encodings: " + names + ")";
  if (b == std::string::npos) return Failure{usage};
  RawLayout l;
  l.encoding = text.substr(0, a);
  const auto ch = parse_count(text.substr(a + 1, b - a - 1));
  const auto rate = parse_count(text.substr(b + 1));
  if (raw_encoding(l.encoding) == nullptr || !ch || !rate) return Failure{usage};
  if (*ch < 1 || *ch > 65535) return Failure{"raw layout: channels must be 1 to 65535"};
  if (*rate < kMinSourceRate || *rate > kMaxSourceRate) return Failure{rate_refusal(static_cast<std::uint32_t>(*rate))};
  l.channels = static_cast<std::uint16_t>(*ch);
  l.rate = static_cast<std::uint32_t>(*rate);
  return l;
}

// Raw input has no header, so the layout is taken on trust from the caller and the length stays 0
// until the stream has ended. The samples become doubles and reach the sink through the resampler.
Result<AudioInfo> decode_raw(const Pull& pull, const RawLayout& layout, AudioSink& sink) {
  const RawEncoding* enc = raw_encoding(layout.encoding);
  if (enc == nullptr) return Failure{"unknown raw encoding " + layout.encoding};
  AudioInfo info;
  info.format = "raw " + layout.encoding;
  info.source_rate = layout.rate;
  info.channels = layout.channels;
  info.seconds = 0.0;
  Result<bool> go = sink.begin(info);
  if (!go) return go.error();
  if (!go.value()) return info;
  Result<std::unique_ptr<Resampler>> made =
      Resampler::create(layout.rate, layout.channels,
                        [&sink](const std::int32_t* data, std::size_t frames) { return sink.samples(data, frames); });
  if (!made) return made.error();
  Resampler& resampler = *made.value();
  const std::size_t frame_bytes = enc->width * layout.channels;
  const std::size_t block_frames = std::max<std::size_t>(1, kBlockSamples / layout.channels);
  std::vector<std::uint8_t> bytes(block_frames * frame_bytes);
  std::vector<double> values(block_frames * layout.channels);
  std::size_t held = 0;
  for (;;) {
    // At least one byte is always asked for, since `held` is less than a frame, so 0 can only mean
    // the end of the stream.
    const long got = pull(bytes.data() + held, bytes.size() - held);
    if (got < 0) return Failure{"cannot read the stream"};
    if (got == 0) break;
    const std::size_t have = held + static_cast<std::size_t>(got);
    const std::size_t whole = have / frame_bytes;
    for (std::size_t i = 0; i < whole * layout.channels; ++i) values[i] = enc->value(bytes.data() + i * enc->width);
    Result<bool> more = resampler.push(values.data(), whole);
    if (!more) return more.error();
    // Stopped before the end: the call succeeds, but the length is still 0.
    if (!more.value()) return info;
    // As in stream_wav(), an unfinished frame waits at the front of the buffer: 16 bytes of s24le
    // stereo are 2 frames of 6 bytes with 4 held.
    held = have - whole * frame_bytes;
    std::memmove(bytes.data(), bytes.data() + whole * frame_bytes, held);
  }
  // Must come after the last push, so that the resampler can close the stream before its input
  // frames are counted.
  Result<bool> done = resampler.finish();
  if (!done) return done.error();
  // Input frames over the input rate give the source's own duration, whatever number of frames the
  // resampler put out.
  info.seconds = static_cast<double>(resampler.frames_in()) / layout.rate;
  if (held != 0) info.warning = "the stream ends inside a frame; its last " + std::to_string(held) + " bytes are left";
  return info;
}

}  // namespace vesk::tool
