// SPDX-License-Identifier: MIT
// vesk_audio._native: the library's core for Python. Every entry point
// checks its arguments while it holds the GIL, then lets go of it for the
// computation, so threads fingerprint and match in parallel. Results leave
// as the library's own streams, which the Python side reads with NumPy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "confidence.hpp"
#include "ffi/index_builder.hpp"
#include "ffi/pcm.hpp"
#include "peaks/peaks.hpp"
#include "reference/decode_stream.hpp"
#include "reference/match_stream.hpp"
#include "reference/signature_parse.hpp"
#include "reference/signature_stream.hpp"
#include "reference/voices.hpp"
#include "wav/wav.hpp"

namespace py = pybind11;
using namespace vesk;

namespace {

// A computation that failed inside the library; vesk_audio.Error in Python.
struct LibraryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using I32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

std::string type_name(const py::handle& obj) {
  return py::str(static_cast<py::object>(py::type::of(obj))).cast<std::string>();
}

// A Python buffer's bytes in their logical order, as memoryview.tobytes()
// gives them, whatever the exporter's strides (negative or with
// sub-offsets): read in place when C-contiguous, else copied once. The
// buffer is held, and so kept from resizing, for as long as this lives;
// it must be destroyed with the GIL held.
class BufferBytes {
 public:
  explicit BufferBytes(const py::handle& obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    size_ = static_cast<std::size_t>(view_.len);
    if (view_.format != nullptr) format_ = view_.format;
    if (PyBuffer_IsContiguous(&view_, 'C') != 0) {
      data_ = static_cast<const std::uint8_t*>(view_.buf);
      return;
    }
    try {
      copy_.resize(size_);
    } catch (...) {
      PyBuffer_Release(&view_);
      throw;
    }
    if (PyBuffer_ToContiguous(copy_.data(), &view_, view_.len, 'C') != 0) {
      PyBuffer_Release(&view_);
      throw py::error_already_set();
    }
    data_ = copy_.data();
  }
  BufferBytes(const BufferBytes&) = delete;
  BufferBytes& operator=(const BufferBytes&) = delete;
  ~BufferBytes() { PyBuffer_Release(&view_); }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // True when each item is one byte of no particular type ('B', 'b', 'c').
  bool raw_bytes() const {
    std::string f = format_;
    if (!f.empty() && std::string("@=<>!").find(f.front()) != std::string::npos) f.erase(0, 1);
    return view_.itemsize == 1 && (f == "B" || f == "b" || f == "c");
  }
  const std::string& format() const { return format_; }

 private:
  Py_buffer view_{};
  std::string format_ = "B";
  std::vector<std::uint8_t> copy_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A clip as it arrived: a NumPy int32 array read in place (copied when its
// strides or byte order need it), or PCM input bytes (4-byte little-endian
// samples) converted once.
class Clip {
 public:
  Clip(const py::object& samples, long long channels) {
    if (channels < 1 || channels > 65535) {
      throw py::value_error("channels must be 1 to 65535, got " + std::to_string(channels));
    }
    channels_ = static_cast<std::uint16_t>(channels);
    if (py::isinstance<py::array>(samples)) {
      take_array(py::reinterpret_borrow<py::array>(samples));
    } else if (py::isinstance<py::bytes>(samples) || py::isinstance<py::bytearray>(samples) ||
               py::isinstance<py::memoryview>(samples)) {
      const BufferBytes in(samples);
      if (in.raw_bytes()) {
        if (in.size() % 4 != 0) {
          throw py::value_error("PCM bytes must be a multiple of 4 long, got " + std::to_string(in.size()));
        }
        owned_ = ffi::pcm_i32_le(in.data(), in.size());
        data_ = owned_.data();
        count_ = owned_.size();
      } else {
        // A typed view (memoryview of an array) means its items, not its
        // bytes: it is taken as the array it views would be.
        py::object arr;
        try {
          arr = py::module_::import("numpy").attr("asarray")(samples);
        } catch (const py::error_already_set&) {
          throw py::type_error("samples must be an int32 array or PCM bytes, got a memoryview of format '" +
                               in.format() + "'");
        }
        take_array(py::reinterpret_borrow<py::array>(arr));
      }
    } else {
      throw py::type_error("samples must be a NumPy int32 array or PCM bytes, got " + type_name(samples));
    }
    if (count_ % channels_ != 0) {
      throw py::value_error(std::to_string(count_) + " samples are not a whole number of frames of " +
                            std::to_string(channels_) + " channels");
    }
  }

  // Without the GIL: the array stays alive through the reference this
  // object holds.
  peaks::Signature signature() const {
    Result<peaks::Signature> sig = peaks::signature(data_, count_, channels_);
    if (!sig) throw LibraryError(sig.error().text);
    return std::move(sig).value();
  }

 private:
  void take_array(const py::array& arr) {
    // Casting a float or a wider integer array would change its values
    // silently; only 32-bit integers are taken (any byte order or stride).
    if (arr.dtype().kind() != 'i' || arr.dtype().itemsize() != 4) {
      throw py::type_error("samples must be an int32 array, got dtype " +
                           py::str(static_cast<py::object>(arr.dtype())).cast<std::string>());
    }
    if (arr.ndim() != 1) {
      throw py::value_error("samples must be one-dimensional (interleaved), got " + std::to_string(arr.ndim()) +
                            " dimensions");
    }
    array_ = I32Array::ensure(arr);
    if (!array_) throw py::type_error("samples could not be read as an int32 array");
    data_ = array_.data();
    count_ = static_cast<std::size_t>(array_.size());
  }

  I32Array array_;
  std::vector<std::int32_t> owned_;
  const std::int32_t* data_ = nullptr;
  std::size_t count_ = 0;
  std::uint16_t channels_ = 1;
};

// The bytes of a bytes-like object (any buffer but str), in logical order.
class Bytes {
 public:
  Bytes(const py::object& obj, const char* what) : in_(checked(obj, what)) {}
  const std::uint8_t* data() const { return in_.data(); }
  std::size_t size() const { return in_.size(); }

 private:
  static const py::object& checked(const py::object& obj, const char* what) {
    if (!PyObject_CheckBuffer(obj.ptr()) || py::isinstance<py::str>(obj)) {
      throw py::type_error(std::string(what) + " must be bytes-like, got " + type_name(obj));
    }
    return obj;
  }
  BufferBytes in_;
};

peaks::Signature parse(const Bytes& stream) {
  Result<peaks::Signature> sig = reference::parse_signature_stream(stream.data(), stream.size());
  if (!sig) throw LibraryError("signature stream: " + sig.error().text);
  return std::move(sig).value();
}

py::bytes to_bytes(const Buffer& b) {
  return py::bytes(reinterpret_cast<const char*>(b.data()), static_cast<py::ssize_t>(b.size()));
}

py::bytes signature_stream(const py::object& samples, long long channels) {
  const Clip clip(samples, channels);
  Buffer out;
  {
    py::gil_scoped_release unlocked;
    out = reference::signature_stream(clip.signature());
  }
  return to_bytes(out);
}

py::bytes checked_signature(const py::object& stream) {
  const Bytes in(stream, "stream");
  Buffer out;
  {
    py::gil_scoped_release unlocked;
    out = reference::signature_stream(parse(in));
  }
  return to_bytes(out);
}

py::bytes decode_wav_stream(const py::object& wav) {
  const Bytes in(wav, "wav");
  Buffer out;
  {
    py::gil_scoped_release unlocked;
    Result<wav::Wav, digest::Error> decoded = wav::decode(in.data(), in.size());
    if (!decoded) throw LibraryError("wav: " + decoded.error().message());
    out = reference::decode_stream(decoded.value());
  }
  return to_bytes(out);
}

py::array_t<std::int32_t> voices(const py::int_& seed, long long count) {
  // The seed is any unsigned 64-bit value; Python ints outside that range
  // are refused rather than wrapped.
  const py::int_ zero(0);
  const py::int_ top(std::numeric_limits<std::uint64_t>::max());
  if (seed < zero || seed > top) throw py::value_error("seed must be 0 to 2**64 - 1");
  if (count < 0) throw py::value_error("count must not be negative, got " + std::to_string(count));
  if (static_cast<unsigned long long>(count) > reference::kMaxVoiceSamples) {
    throw py::value_error("count must be at most " + std::to_string(reference::kMaxVoiceSamples));
  }
  const auto s = seed.cast<std::uint64_t>();
  std::vector<std::int32_t> samples;
  {
    py::gil_scoped_release unlocked;
    Result<std::vector<std::int32_t>> made = reference::voices_samples(s, static_cast<std::size_t>(count));
    if (!made) throw LibraryError(made.error().text);
    samples = std::move(made).value();
  }
  py::array_t<std::int32_t> out(static_cast<py::ssize_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), out.mutable_data());
  return out;
}

// An IndexBuilder shared by Python threads: matches run side by side, an add
// or a close waits for sole use. The lock is taken only after the GIL is
// released, so a thread that waits for it never blocks the interpreter.
class NativeIndex {
 public:
  std::uint32_t add(const py::object& samples, long long channels) {
    const Clip clip(samples, channels);
    py::gil_scoped_release unlocked;
    return append(clip.signature());
  }

  std::uint32_t add_signature(const py::object& stream) {
    const Bytes in(stream, "stream");
    py::gil_scoped_release unlocked;
    return append(parse(in));
  }

  py::bytes match(const py::object& samples, long long channels) const {
    const Clip clip(samples, channels);
    Buffer out;
    {
      py::gil_scoped_release unlocked;
      out = rank(clip.signature());
    }
    return to_bytes(out);
  }

  py::bytes match_signature(const py::object& stream) const {
    const Bytes in(stream, "stream");
    Buffer out;
    {
      py::gil_scoped_release unlocked;
      out = rank(parse(in));
    }
    return to_bytes(out);
  }

  std::size_t size() const {
    py::gil_scoped_release unlocked;
    const std::shared_lock<std::shared_mutex> hold(lock_);
    return builder_ ? builder_->index.size() : 0;
  }

  // Peak postings held, for memory accounting.
  std::size_t peaks() const {
    py::gil_scoped_release unlocked;
    const std::shared_lock<std::shared_mutex> hold(lock_);
    return builder_ ? static_cast<std::size_t>(builder_->index.peak_count()) : 0;
  }

  void close() {
    py::gil_scoped_release unlocked;
    const std::unique_lock<std::shared_mutex> hold(lock_);
    builder_.reset();
  }

  bool closed() const {
    py::gil_scoped_release unlocked;
    const std::shared_lock<std::shared_mutex> hold(lock_);
    return !builder_;
  }

 private:
  std::uint32_t append(peaks::Signature sig) {
    const std::unique_lock<std::shared_mutex> hold(lock_);
    if (!builder_) throw py::value_error("the index is closed");
    Result<std::uint32_t> id = ffi::index_append(*builder_, std::move(sig));
    if (!id) throw LibraryError(id.error().text);
    return id.value();
  }

  Buffer rank(const peaks::Signature& query) const {
    const std::shared_lock<std::shared_mutex> hold(lock_);
    if (!builder_) throw py::value_error("the index is closed");
    return reference::match_stream(query, ffi::index_match(*builder_, query));
  }

  mutable std::shared_mutex lock_;
  std::optional<IndexBuilder> builder_{IndexBuilder{}};
};

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The compiled core of vesk_audio; use the vesk_audio package instead.";
  py::register_exception<LibraryError>(m, "Error");

  m.def("signature_stream", &signature_stream, py::arg("samples"), py::arg("channels"),
        "The signature stream of a clip (int32 array or PCM bytes).");
  m.def("checked_signature", &checked_signature, py::arg("stream"),
        "Reads a stored signature stream strictly and writes it again.");
  m.def("decode_wav_stream", &decode_wav_stream, py::arg("wav"), "The decoded-audio stream of a WAV file's bytes.");
  m.def("voices", &voices, py::arg("seed"), py::arg("count"), "The seeded ten-voice test signal.");

  py::class_<NativeIndex>(m, "Index")
      .def(py::init<>())
      .def("add", &NativeIndex::add, py::arg("samples"), py::arg("channels"))
      .def("add_signature", &NativeIndex::add_signature, py::arg("stream"))
      .def("match", &NativeIndex::match, py::arg("samples"), py::arg("channels"))
      .def("match_signature", &NativeIndex::match_signature, py::arg("stream"))
      .def("size", &NativeIndex::size)
      .def("peaks", &NativeIndex::peaks)
      .def("close", &NativeIndex::close)
      .def_property_readonly("closed", &NativeIndex::closed);

  // The decision rule (tools/core/confidence.hpp).
  m.def("log10_tail", &tool::log10_tail, py::arg("score"), py::arg("mean"), py::arg("variance"));
  m.def("evidence", &tool::evidence, py::arg("score"), py::arg("mean"), py::arg("variance"), py::arg("comparisons"));
  m.def(
      "comparisons",
      [](std::uint64_t references, std::uint64_t windows, std::uint32_t query_windows, std::uint32_t tries) {
        return tool::comparisons(tool::LibraryStats{references, windows}, query_windows, tries);
      },
      py::arg("references"), py::arg("windows"), py::arg("query_windows"), py::arg("tries"));
  m.def("is_match", &tool::is_match, py::arg("confidence"), py::arg("threshold"));
  // decide(query stream, [(ref, group, offset, score, votes)], [reference
  // stream per row], references, windows, threshold, tries) ->
  // (match, confidence, offset, [(row, confidence)], [(offset, score, exact,
  // spread, confidence)]).
  m.def(
      "decide",
      [](const py::object& query, const py::list& row_list, const py::list& streams, std::uint64_t references,
         std::uint64_t windows, double threshold, std::uint32_t tries) {
        using RowTuple = std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::uint32_t, std::uint32_t>;
        std::vector<RowTuple> rows;
        for (const auto& r : row_list) rows.push_back(r.cast<RowTuple>());
        if (streams.size() < std::min(rows.size(), tool::kDecisionRows))
          throw py::value_error("decide needs a signature for each of the first rows");
        const auto q = parse(Bytes(query, "query"));
        std::vector<tool::Candidate> cands;
        std::vector<peaks::Signature> sigs;
        for (std::size_t i = 0; i < rows.size() && i < tool::kDecisionRows; ++i) {
          const auto& [ref, group, offset, score, votes] = rows[i];
          (void)ref;
          cands.push_back({i, group, offset, score, votes});  // ref = row position
          sigs.push_back(parse(Bytes(py::reinterpret_borrow<py::object>(streams[i]), "signature")));
        }
        tool::DecisionOptions o;
        o.threshold = threshold;
        o.tries = tries;
        const auto d = tool::decide(
            q, cands, [&](std::uint64_t i) -> const peaks::Signature& { return sigs[i]; },
            tool::LibraryStats{references, windows}, o);
        std::vector<std::pair<std::uint64_t, double>> ranked;
        for (const auto& j : d.ranked) ranked.emplace_back(j.row.ref, j.confidence);
        std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t, std::uint32_t, double>> alignments;
        for (const auto& a : d.alignments) alignments.emplace_back(a.offset, a.score, a.exact, a.spread, a.confidence);
        return py::make_tuple(d.match, d.confidence, d.offset, ranked, alignments);
      },
      py::arg("query"), py::arg("rows"), py::arg("streams"), py::arg("references"), py::arg("windows"),
      py::arg("threshold"), py::arg("tries"));
  m.attr("MATCH_THRESHOLD") = tool::kMatchThreshold;

  m.attr("SAMPLE_RATE") = 44100;
  m.attr("HOP") = peaks::kHop;
  m.attr("WINDOW") = peaks::kWindow;
}
