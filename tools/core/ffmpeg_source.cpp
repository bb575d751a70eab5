// SPDX-License-Identifier: MIT
#include "ffmpeg_source.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lazy_library.hpp"

namespace vesk::tool {
namespace {

// FFmpeg's libraries are opened on the first decode, not when the tool
// starts: with their dependencies they are over a hundred shared objects,
// whose loading would cost every run (a WAV query, a library listing) tens
// of milliseconds of CPU. The names are the sonames of the headers built
// against, so the libraries opened are the ones the calls were compiled for.
struct FfmpegApi {
  // Each pointer takes its type from the FFmpeg header through decltype, which is never evaluated,
  // so naming the function here creates no link dependency on it. A further FFmpeg function needs
  // two additions: a field here and a take in ff() from the library that exports it. Calls then go
  // through ff(), as in ff().av_malloc.
  decltype(&::av_strerror) av_strerror = nullptr;
  decltype(&::avio_context_free) avio_context_free = nullptr;
  decltype(&::avio_alloc_context) avio_alloc_context = nullptr;
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
  decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
  decltype(&::avcodec_descriptor_get) avcodec_descriptor_get = nullptr;
  decltype(&::av_packet_unref) av_packet_unref = nullptr;
  decltype(&::av_frame_unref) av_frame_unref = nullptr;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::av_sample_fmt_is_planar) av_sample_fmt_is_planar = nullptr;
  decltype(&::av_read_frame) av_read_frame = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_malloc) av_malloc = nullptr;
  decltype(&::av_log_set_level) av_log_set_level = nullptr;
  decltype(&::av_get_packed_sample_fmt) av_get_packed_sample_fmt = nullptr;
  decltype(&::av_get_bytes_per_sample) av_get_bytes_per_sample = nullptr;
  decltype(&::av_freep) av_freep = nullptr;
  decltype(&::av_free) av_free = nullptr;
  decltype(&::av_frame_free) av_frame_free = nullptr;
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
  decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
  std::string failure;  // why the libraries could not be opened, if so
};

// The table is filled by the initialiser of a function-local static, so the first caller loads the
// libraries, threads arriving meanwhile wait for it, and later calls only return the reference. A
// failed load is kept as well and is not tried again in this process.
const FfmpegApi& ff() {
  static const FfmpegApi api = [] {
    FfmpegApi a;
    LazyLibraries libs("FFmpeg");
    // The header's major version becomes part of the file name: a LIBAVUTIL_VERSION_MAJOR of 59
    // gives "libavutil.so.59".
    void* avutil = libs.open("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
    void* avcodec = libs.open("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
    void* avformat = libs.open("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR));
    bool ok = true;
    // The && chain stops the lookups at the first one that fails, so the pointers after it stay
    // null. That is why decode_with_ffmpeg tests failure before it makes any call through the
    // table.
    ok = ok && libs.take(avformat, "avio_context_free", a.avio_context_free);
    ok = ok && libs.take(avformat, "avio_alloc_context", a.avio_alloc_context);
    ok = ok && libs.take(avformat, "avformat_open_input", a.avformat_open_input);
    ok = ok && libs.take(avformat, "avformat_find_stream_info", a.avformat_find_stream_info);
    ok = ok && libs.take(avformat, "avformat_close_input", a.avformat_close_input);
    ok = ok && libs.take(avformat, "avformat_alloc_context", a.avformat_alloc_context);
    ok = ok && libs.take(avformat, "av_read_frame", a.av_read_frame);
    ok = ok && libs.take(avformat, "av_find_best_stream", a.av_find_best_stream);
    ok = ok && libs.take(avcodec, "avcodec_send_packet", a.avcodec_send_packet);
    ok = ok && libs.take(avcodec, "avcodec_descriptor_get", a.avcodec_descriptor_get);
    ok = ok && libs.take(avcodec, "av_packet_unref", a.av_packet_unref);
    ok = ok && libs.take(avcodec, "avcodec_receive_frame", a.avcodec_receive_frame);
    ok = ok && libs.take(avcodec, "avcodec_parameters_to_context", a.avcodec_parameters_to_context);
    ok = ok && libs.take(avcodec, "avcodec_open2", a.avcodec_open2);
    ok = ok && libs.take(avcodec, "avcodec_free_context", a.avcodec_free_context);
    ok = ok && libs.take(avcodec, "avcodec_alloc_context3", a.avcodec_alloc_context3);
    ok = ok && libs.take(avcodec, "av_packet_free", a.av_packet_free);
    ok = ok && libs.take(avcodec, "av_packet_alloc", a.av_packet_alloc);
    ok = ok && libs.take(avutil, "av_strerror", a.av_strerror);
    ok = ok && libs.take(avutil, "av_frame_unref", a.av_frame_unref);
    ok = ok && libs.take(avutil, "av_sample_fmt_is_planar", a.av_sample_fmt_is_planar);
    ok = ok && libs.take(avutil, "av_malloc", a.av_malloc);
    ok = ok && libs.take(avutil, "av_log_set_level", a.av_log_set_level);
    ok = ok && libs.take(avutil, "av_get_packed_sample_fmt", a.av_get_packed_sample_fmt);
    ok = ok && libs.take(avutil, "av_get_bytes_per_sample", a.av_get_bytes_per_sample);
    ok = ok && libs.take(avutil, "av_freep", a.av_freep);
    ok = ok && libs.take(avutil, "av_free", a.av_free);
    ok = ok && libs.take(avutil, "av_frame_free", a.av_frame_free);
    ok = ok && libs.take(avutil, "av_frame_alloc", a.av_frame_alloc);
    a.failure = libs.failure();
    return a;
  }();
  return api;
}

}  // namespace
namespace {

// Bytes in the buffer between FFmpeg and the ByteSource, 64 KiB.
constexpr int kIoBuffer = 1 << 16;
// How much of an input is looked at, at most, before it is called not audio:
// the format probe, the stream analysis, and the first decoded frame.
constexpr std::int64_t kLook = 4 << 20;
// Compared with the source position while nothing has been decoded yet. The refusal prints it
// shifted right by 20, here 8, so it should stay a whole number of MiB.
constexpr std::uint64_t kLookForAudio = 8u << 20;

// Turns an FFmpeg error code into its text. The return value of av_strerror can be ignored,
// because for a code it does not know it still writes a generic message into the buffer.
std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(err, buf, sizeof buf);
  return buf;
}

// FFmpeg's read callback over a ByteSource. A read of 0 bytes means either the end or a failure,
// and src->error() tells them apart; FFmpeg expects AVERROR_EOF at the end, not 0.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* src = static_cast<ByteSource*>(opaque);
  const std::size_t got = src->read(buf, static_cast<std::size_t>(size));
  if (got == 0) return src->error() ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(got);
}

// FFmpeg's seek callback, which also answers size questions. It works out an absolute target and
// returns it: with a size of 1000, SEEK_END and an offset of -128 it seeks to 872.
std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
  auto* src = static_cast<ByteSource*>(opaque);
  // AVSEEK_FORCE is a flag that may be combined with whence, so it is removed before whence is
  // compared with the plain values.
  whence &= ~AVSEEK_FORCE;
  const std::optional<std::uint64_t> size = src->size();
  // AVSEEK_SIZE asks for the length only and must leave the position alone.
  if (whence == AVSEEK_SIZE) return size ? static_cast<std::int64_t>(*size) : AVERROR(ENOSYS);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<std::int64_t>(src->tell());
  if (whence == SEEK_END) {
    if (!size) return AVERROR(ENOSYS);
    base = static_cast<std::int64_t>(*size);
  }
  // For SEEK_SET the base is still 0, so the offset is itself the target.
  const std::int64_t to = base + offset;
  if (to < 0 || !src->seek(static_cast<std::uint64_t>(to))) return AVERROR(EINVAL);
  return to;
}

// The buffer is freed through io->buffer and not through the pointer first allocated, since FFmpeg
// may have replaced it meanwhile. avio_context_free does not free the buffer, so it has to go
// first, while io can still be read.
struct IoFree {
  void operator()(AVIOContext* io) const {
    ff().av_freep(&io->buffer);
    ff().avio_context_free(&io);
  }
};
// Closes the input and frees its context. The AVIOContext survives this because of
// AVFMT_FLAG_CUSTOM_IO, and is left to IoFree.
struct FormatFree {
  void operator()(AVFormatContext* f) const { ff().avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};

// Short names people know, for containers and codecs.
std::string known_name(const std::string& name) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"ogg", "Ogg"},        {"mov", "MP4"},           {"matroska", "Matroska"},
      {"asf", "ASF"},        {"wav", "WAV"},           {"aiff", "AIFF"},
      {"flac", "FLAC"},      {"mp3", "MP3"},           {"mp2", "MP2"},
      {"avi", "AVI"},        {"ac3", "AC-3"},          {"eac3", "E-AC-3"},
      {"aac", "AAC"},        {"alac", "ALAC"},         {"vorbis", "Vorbis"},
      {"opus", "Opus"},      {"wmav1", "WMA"},         {"wmav2", "WMA"},
      {"wmapro", "WMA Pro"}, {"caf", "CAF"},           {"au", "AU"},
      {"w64", "Wave64"},     {"mpegts", "MPEG-TS"},    {"amr", "AMR"},
      {"dts", "DTS"},        {"truehd", "TrueHD"},     {"wavpack", "WavPack"},
      {"wv", "WavPack"},     {"ape", "Monkey's Audio"}};
  // A linear search over a short table; a name that is not in it is returned unchanged.
  for (const auto& [key, value] : kNames)
    if (name == key) return value;
  return name;
}

// Builds the text shown for a format, container first: a WAV of 16-bit samples reads "WAV PCM
// 16-bit".
std::string format_text(const AVFormatContext* fmt, const AVCodecParameters* par) {
  std::string container = fmt->iformat->name;
  // FFmpeg names a demuxer by a comma-separated list, such as "mov,mp4,m4a,...". Only the first
  // name is looked up, so that one becomes "MP4". Without a comma, find returns npos and substr
  // keeps the whole name.
  container = known_name(container.substr(0, container.find(',')));
  const AVCodecDescriptor* desc = ff().avcodec_descriptor_get(par->codec_id);
  const std::string codec_name = desc != nullptr ? desc->name : "unknown codec";
  std::string codec;
  // The raw sample size is the real precision where the codec gives one; the coded size stands in
  // when it is 0.
  const int bits = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
  if (codec_name.rfind("pcm_", 0) == 0) {
    const bool is_float = codec_name.rfind("pcm_f", 0) == 0;
    codec = std::string(is_float ? "float " : "PCM ") + std::to_string(bits) + "-bit";
  } else {
    codec = known_name(codec_name);
    if ((codec == "FLAC" || codec == "ALAC" || codec == "WavPack") && bits > 0)
      codec += " " + std::to_string(bits) + "-bit";
  }
  // Avoids naming the same thing twice: container "FLAC" with codec "FLAC 16-bit" gives "FLAC
  // 16-bit", not "FLAC FLAC 16-bit".
  if (codec.rfind(container, 0) == 0) return codec;
  return container + " " + codec;
}

// One sample of a packed format as a double in [-1, 1] (float may exceed it).
double sample_value(const std::uint8_t* p, AVSampleFormat fmt) {
  // Integer formats are divided by the magnitude of their lowest value, so S16 -32768 becomes -1
  // and 32767 stays just under 1. U8 is unsigned with its middle at 128, so 0 becomes -1 and 128
  // becomes 0. The memcpy calls read the value without relying on the alignment or type of the
  // bytes.
  switch (fmt) {
    case AV_SAMPLE_FMT_U8:
      return (static_cast<double>(*p) - 128.0) / 128.0;
    case AV_SAMPLE_FMT_S16: {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<double>(v) / 32768.0;
    }
    case AV_SAMPLE_FMT_S32: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<double>(v) / 2147483648.0;
    }
    case AV_SAMPLE_FMT_S64: {
      std::int64_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<double>(v) / 9223372036854775808.0;
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<double>(v);
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    default:
      return 0.0;
  }
}

// Interleaved doubles of one decoded frame.
bool frame_values(const AVFrame* frame, int channels, std::vector<double>& out) {
  // The planar and packed variants of a format store the same sample type, so the layout is
  // settled here once and sample_value only has to know the packed names.
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const AVSampleFormat packed = ff().av_get_packed_sample_fmt(fmt);
  const int width = ff().av_get_bytes_per_sample(packed);
  // FFmpeg gives a width of 0 for an unknown format, which the caller reports as unsupported.
  if (width <= 0) return false;
  const bool planar = ff().av_sample_fmt_is_planar(fmt) != 0;
  const auto n = static_cast<std::size_t>(frame->nb_samples);
  const auto ch = static_cast<std::size_t>(channels);
  const auto w = static_cast<std::size_t>(width);
  out.resize(n * ch);
  for (std::size_t c = 0; c < ch; ++c) {
    // Planar frames have one array per channel, packed ones a single interleaved array. For packed
    // stereo S16 (w = 2), channel 1 starts at byte 2 and advances by 4; planar, it starts at byte
    // 0 of its own array and advances by 2. extended_data is used because data holds only the
    // first few planes of a frame with many channels.
    const std::uint8_t* base = planar ? frame->extended_data[c] : frame->extended_data[0] + c * w;
    const std::size_t step = planar ? w : w * ch;
    for (std::size_t i = 0; i < n; ++i) out[i * ch + c] = sample_value(base + i * step, packed);
  }
  return true;
}

void quiet_ffmpeg() {
  // The tool reports FFmpeg's failures itself, once, with the file's name.
  static std::once_flag once;
  // The log level is global to the process, while several files may be decoding at once on
  // different threads.
  std::call_once(once, [] { ff().av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

// Works in stages: wrap src as FFmpeg input, open the container, choose an audio stream, open its
// decoder, call begin, then pass packets through the decoder and the resampler to sink. Each
// resource is owned by a unique_ptr as soon as possible, so the early returns release it.
Result<AudioInfo> decode_with_ffmpeg(ByteSource& src, const std::function<Result<bool>(const AudioInfo&)>& begin,
                                     const FrameSink& sink) {
  // Has to precede every other call through ff(), quiet_ffmpeg's included, since the pointers may
  // be null after a failed load.
  if (!ff().failure.empty()) return Failure{ff().failure};
  quiet_ffmpeg();
  const bool seekable = src.size().has_value();
  // The buffer must come from av_malloc, because FFmpeg may free or reallocate it.
  auto* buffer = static_cast<unsigned char*>(ff().av_malloc(kIoBuffer));
  if (buffer == nullptr) return Failure{"out of memory"};
  std::unique_ptr<AVIOContext, IoFree> io(
      ff().avio_alloc_context(buffer, kIoBuffer, 0, &src, read_packet, nullptr, seekable ? seek_packet : nullptr));
  // Ownership of the buffer passes to the context only if that was created, so here it is still
  // ours to free.
  if (!io) {
    ff().av_free(buffer);
    return Failure{"out of memory"};
  }
  io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;

  AVFormatContext* raw = ff().avformat_alloc_context();
  if (raw == nullptr) return Failure{"out of memory"};
  raw->pb = io.get();
  // Marks pb as the caller's, so avformat_close_input leaves it alone. io is declared before fmt
  // and is therefore destroyed after it, which keeps pb valid while the input is being closed.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->probesize = kLook;
  raw->format_probesize = 1 << 20;
  int r = ff().avformat_open_input(&raw, nullptr, nullptr, nullptr);
  if (r < 0) {  // raw is freed
    // The source's own error comes first, as FFmpeg would only show its consequence, such as a
    // general I/O error.
    if (src.error()) return Failure{*src.error()};
    if (r == AVERROR_INVALIDDATA) return Failure{"not an audio file (format not recognised)"};
    return Failure{"unreadable audio: " + av_text(r)};
  }
  std::unique_ptr<AVFormatContext, FormatFree> fmt(raw);
  r = ff().avformat_find_stream_info(fmt.get(), nullptr);
  // A failed analysis alone does not end the decode: the stream may still be usable, and the
  // checks below decide that.
  if (r < 0 && src.error()) return Failure{*src.error()};

  const AVCodec* decoder = nullptr;
  const int index = ff().av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index == AVERROR_STREAM_NOT_FOUND) return Failure{"not an audio file (no audio stream)"};
  // An audio stream exists but FFmpeg has no decoder for it, so the loop finds an audio stream
  // whose codec can be named in the message.
  if (index < 0 || decoder == nullptr) {
    const AVStream* any = nullptr;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) any = fmt->streams[i];
    const AVCodecDescriptor* desc = any != nullptr ? ff().avcodec_descriptor_get(any->codecpar->codec_id) : nullptr;
    return Failure{std::string("no decoder for this audio (") + (desc != nullptr ? desc->name : "unknown codec") + ")"};
  }
  // Lets the demuxer skip the other streams, such as a film's video. The read loop still checks
  // the index of each packet.
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
  const AVStream* stream = fmt->streams[index];
  const AVCodecParameters* par = stream->codecpar;

  AudioInfo info;
  info.format = format_text(fmt.get(), par);
  const int rate = par->sample_rate;
  const int channels = par->ch_layout.nb_channels;
  // The bounds are cast to int so that a negative rate compares as negative; it is then shown as 0
  // in the refusal.
  if (rate < static_cast<int>(kMinSourceRate) || rate > static_cast<int>(kMaxSourceRate))
    return Failure{rate_refusal(static_cast<std::uint32_t>(std::max(rate, 0)))};
  // 65535 is the largest count that info.channels, 16 bits wide, can hold.
  if (channels < 1 || channels > 65535) return Failure{"unsupported channel count: " + std::to_string(channels)};
  info.source_rate = static_cast<std::uint32_t>(rate);
  info.channels = static_cast<std::uint16_t>(channels);
  // The stream's own duration is preferred and counts units of its time base: 441000 units of
  // 1/44100 s are 10 s. The container's duration, in AV_TIME_BASE units (microseconds), is the
  // fallback, and 0 means unknown.
  double header_seconds = 0.0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    header_seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
    header_seconds = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  // A length estimated from the bit rate is no promise.
  const bool estimated = fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  // The header's length is what begin sees; the length really decoded replaces it at the end.
  info.seconds = header_seconds;

  std::unique_ptr<AVCodecContext, CodecFree> codec(ff().avcodec_alloc_context3(decoder));
  if (!codec) return Failure{"out of memory"};
  // Copies the stream's parameters, including any codec setup data, into the context; the decoder
  // needs them before it is opened.
  r = ff().avcodec_parameters_to_context(codec.get(), par);
  if (r < 0) return Failure{"unreadable audio: " + av_text(r)};
  codec->thread_count = 1;  // the tool already runs one file per core
  r = ff().avcodec_open2(codec.get(), decoder, nullptr);
  if (r < 0) return Failure{"cannot decode " + std::string(decoder->name) + ": " + av_text(r)};

  Result<bool> go = begin(info);
  if (!go) return go.error();
  // A false value, unlike a failure, ends the call successfully without decoding: the result then
  // carries the header's length and no warning.
  if (!go.value()) return info;

  Result<std::unique_ptr<Resampler>> made = Resampler::create(info.source_rate, info.channels, sink);
  if (!made) return made.error();
  Resampler& resampler = *made.value();

  std::unique_ptr<AVPacket, PacketFree> packet(ff().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(ff().av_frame_alloc());
  if (!packet || !frame) return Failure{"out of memory"};
  std::vector<double> values;
  // Counts sample frames at the source rate, one for all channels together, before resampling.
  std::uint64_t decoded = 0;
  std::string last_error;
  // Set when the sink wants no more. The input's end was then not reached, so the flush and the
  // warnings about missing audio are skipped.
  bool stopped = false;

  // Takes every frame the decoder has ready.
  const auto drain = [&]() -> Result<bool> {
    // Returns true when the decoder has no more to give for now, false when the sink wants to
    // stop, and a failure when decoding cannot go on. Emptying the decoder after each packet also
    // makes room for the next one.
    for (;;) {
      const int got = ff().avcodec_receive_frame(codec.get(), frame.get());
      // EAGAIN means the decoder needs another packet; EOF means it has been flushed completely.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) {
        // A frame that fails to decode does not end the file. Its reason is kept for the message
        // given if nothing can be decoded at all.
        last_error = av_text(got);
        return true;
      }
      const int fch = frame->ch_layout.nb_channels;
      // The resampler was made for one rate and channel count, and frame_values reads as many
      // channels as it is told, so a frame that differs from the stream's header cannot be passed
      // on.
      if (frame->sample_rate != rate || fch != channels) {
        ff().av_frame_unref(frame.get());
        return Failure{"the audio changes its rate or channels inside the stream (" + std::to_string(rate) + " Hz, " +
                       std::to_string(channels) + " channel(s) at first)"};
      }
      const bool ok = frame_values(frame.get(), channels, values);
      // Read before the unref, which resets the frame's fields.
      const auto n = static_cast<std::size_t>(frame->nb_samples);
      ff().av_frame_unref(frame.get());
      if (!ok) return Failure{"unsupported sample format"};
      decoded += n;
      Result<bool> more = resampler.push(values.data(), n);
      if (!more) return more.error();
      if (!more.value()) return false;
    }
  };

  for (;;) {
    r = ff().av_read_frame(fmt.get(), packet.get());
    // The end of the input and a read error both leave the loop; r keeps which it was for the
    // checks below.
    if (r < 0) break;
    if (packet->stream_index != index) {
      ff().av_packet_unref(packet.get());
      continue;
    }
    const int sent = ff().avcodec_send_packet(codec.get(), packet.get());
    // The decoder holds its own reference to the data it needs, so the packet can be released and
    // reused at once.
    ff().av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) last_error = av_text(sent);
    Result<bool> more = drain();
    if (!more) return more.error();
    if (!more.value()) {
      stopped = true;
      break;
    }
    // Keeps a large input that only resembles audio from being read to its end: past 8 MiB without
    // one decoded frame, it is refused.
    if (decoded == 0 && src.tell() > kLookForAudio)
      return Failure{"not an audio file (nothing decodable in the first " + std::to_string(kLookForAudio >> 20) +
                     " MB" + (last_error.empty() ? "" : ": " + last_error) + ")"};
  }
  // Checked before r, since a source that failed can look to FFmpeg like an ordinary end or
  // damage.
  if (src.error()) return Failure{*src.error()};
  if (!stopped) {
    if (r != AVERROR_EOF && decoded == 0) return Failure{"unreadable audio: " + av_text(r)};
    // A null packet tells the decoder that the input is over, so it releases the frames it was
    // still holding back. They must pass through drain before resampler.finish() ends the output.
    ff().avcodec_send_packet(codec.get(), nullptr);
    Result<bool> more = drain();
    if (!more) return more.error();
    Result<bool> done = resampler.finish();
    if (!done) return done.error();
  }
  if (decoded == 0 && !stopped)
    return Failure{"no audio could be decoded" + (last_error.empty() ? std::string() : ": " + last_error)};

  info.seconds = static_cast<double>(decoded) / rate;
  // Some audio was decoded before a read error, so the call succeeds with what it has and the
  // damage becomes a warning.
  if (!stopped && r != AVERROR_EOF) {
    info.warning = "stopped at a damaged part after " + std::to_string(info.seconds) + " s: " + av_text(r);
  } else if (!stopped && !estimated && header_seconds > 0 && info.seconds + 0.1 < header_seconds) {
    // Reached when the input ended normally but more than 0.1 s short of a length that was not
    // estimated: 179.95 s of 180 s passes, 179.5 s gets the warning.
    char buf[128];
    std::snprintf(buf, sizeof buf, "shorter than its header says: %.3f of %.3f s present", info.seconds,
                  header_seconds);
    info.warning = buf;
  }
  return info;
}

}  // namespace vesk::tool
