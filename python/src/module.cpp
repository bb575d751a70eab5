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

#include "binding_common.hpp"

namespace py = pybind11;
using namespace vesk;
using namespace vesk::binding;

namespace {

// Turns Python arguments into the core's types, runs the core on them and hands the results back
// as bytes, arrays or tuples. The free functions keep no state. NativeIndex holds an optional
// builder that its methods reach under a reader-writer lock. Audio and stored streams meet there
// at one point: a clip is fingerprinted or a stream parsed, and the signature then goes to append
// or rank. The module block binds all this and adds the decision rule, whose functions keep the
// GIL throughout.
py::bytes signature_stream(const py::object& samples, long long channels) {
  const Clip clip(samples, channels);
  // Declared outside the block so that it outlives it: to_bytes makes a Python object and may run
  // only once the block has ended and the GIL is held again.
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
    // The bytes returned are written from the parsed signature, not copied from the input.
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
    // Throwing without the GIL works because only a C++ exception is made here. Leaving the block
    // takes the GIL back before pybind11 turns it into a Python error.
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
  // Python compares these as ints of unlimited size, before any cast, so -1 and 2**64 both stop
  // here and the cast below gets a value that fits.
  if (seed < zero || seed > top) throw py::value_error("seed must be 0 to 2**64 - 1");
  if (count < 0) throw py::value_error("count must not be negative, got " + std::to_string(count));
  // The cast to unsigned relies on the check above: a negative count would turn into a huge one
  // and be reported as too large.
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
  // Allocating a NumPy array needs the GIL, so the samples are made in a plain vector first and
  // copied here.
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
    // Declared after the clip, so it is destroyed first and the GIL is back before the clip goes.
    // No inner block is needed, since the result is a plain integer.
    py::gil_scoped_release unlocked;
    return append(clip.signature());
  }

  std::uint32_t add_signature(const py::object& stream) {
    const Bytes in(stream, "stream");
    py::gil_scoped_release unlocked;
    // The stream is parsed before append takes the lock, so matches are held up only while the
    // signature is filed.
    return append(parse(in));
  }

  py::bytes match(const py::object& samples, long long channels) const {
    const Clip clip(samples, channels);
    Buffer out;
    {
      py::gil_scoped_release unlocked;
      // Fingerprinting ends before rank takes the shared lock, so a long clip does not keep an add
      // or a close waiting.
      out = rank(clip.signature());
    }
    return to_bytes(out);
  }

  py::bytes match_signature(const py::object& stream) const {
    const Bytes in(stream, "stream");
    Buffer out;
    {
      py::gil_scoped_release unlocked;
      // A closed index is noticed only in rank, after the stream has been parsed.
      out = rank(parse(in));
    }
    return to_bytes(out);
  }

  std::size_t size() const {
    py::gil_scoped_release unlocked;
    const std::shared_lock<std::shared_mutex> hold(lock_);
    // A closed index reports 0 here, where add and match raise an error.
    return builder_ ? builder_->index.size() : 0;
  }

  // Peak postings held, for memory accounting.
  std::size_t peaks() const {
    py::gil_scoped_release unlocked;
    const std::shared_lock<std::shared_mutex> hold(lock_);
    return builder_ ? static_cast<std::size_t>(builder_->index.peak_count()) : 0;
  }

  // Waits for running matches and adds, then frees the builder. A second close does nothing, and
  // since no method fills the builder again, closing is final.
  void close() {
    py::gil_scoped_release unlocked;
    const std::unique_lock<std::shared_mutex> hold(lock_);
    builder_.reset();
  }

  // Another thread may close the index right after this returns false, so append and rank make
  // their own check under the lock.
  bool closed() const {
    py::gil_scoped_release unlocked;
    const std::shared_lock<std::shared_mutex> hold(lock_);
    return !builder_;
  }

 private:
  std::uint32_t append(peaks::Signature sig) {
    const std::unique_lock<std::shared_mutex> hold(lock_);
    // Checked under the same lock as the append, so no close can come between the two. The
    // py::value_error is a C++ exception until pybind11 translates it, so it needs no GIL here.
    if (!builder_) throw py::value_error("the index is closed");
    Result<std::uint32_t> id = ffi::index_append(*builder_, sig);
    if (!id) throw LibraryError(id.error().text);
    return id.value();
  }

  Buffer rank(const peaks::Signature& query) const {
    const std::shared_lock<std::shared_mutex> hold(lock_);
    if (!builder_) throw py::value_error("the index is closed");
    // The shared lock is held until the stream is fully built, so the index cannot change or
    // vanish during the match.
    return reference::match_stream(query, ffi::index_match(*builder_, query));
  }

  // Mutable because the const methods lock it too.
  mutable std::shared_mutex lock_;
  // Filled from construction and empty only after close, which tells a closed index from one
  // without references.
  std::optional<IndexBuilder> builder_{IndexBuilder{}};
};

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The compiled core of vesk_audio; use the vesk_audio package instead.";
  // LibraryError reaches Python as this module's Error, while py::value_error becomes the built-in
  // ValueError.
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
  // Takes plain numbers and packs them into LibraryStats, so Python needs no binding for that
  // struct.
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
        // A row that is not five values of these types makes the cast throw, which ends the call
        // before anything is decided.
        for (const auto& r : row_list) rows.push_back(r.cast<RowTuple>());
        // Keeps streams[i] in range in the loop below. Two rows need at most two streams; rows
        // past kDecisionRows need none and are ignored.
        if (streams.size() < std::min(rows.size(), tool::kDecisionRows))
          throw py::value_error("decide needs a signature for each of the first rows");
        const auto q = parse(Bytes(query, "query"));
        std::vector<tool::Candidate> cands;
        std::vector<peaks::Signature> sigs;
        for (std::size_t i = 0; i < rows.size() && i < tool::kDecisionRows; ++i) {
          const auto& [ref, group, offset, score, votes] = rows[i];
          (void)ref;
          // The caller's ref is dropped for the position i, which also indexes sigs, as both
          // vectors grow together. A first row with ref 57 therefore comes back in ranked as 0.
          cands.push_back({i, group, offset, score, votes});  // ref = row position
          sigs.push_back(parse(Bytes(py::reinterpret_borrow<py::object>(streams[i]), "signature")));
        }
        tool::DecisionOptions o;
        o.threshold = threshold;
        o.tries = tries;
        // The callback returns references into sigs, so sigs must be complete by now: a later
        // push_back could move its elements.
        const auto d = tool::decide(
            q, cands, [&](std::uint64_t i) -> const peaks::Signature& { return sigs[i]; },
            tool::LibraryStats{references, windows}, o);
        // Copied into standard pairs and tuples, which pybind11/stl.h converts to Python without
        // bindings for the tool's structs.
        std::vector<std::pair<std::uint64_t, double>> ranked;
        for (const auto& j : d.ranked) ranked.emplace_back(j.row.ref, j.confidence);
        std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t, std::uint32_t, double>> alignments;
        for (const auto& a : d.alignments) alignments.emplace_back(a.offset, a.score, a.exact, a.spread, a.confidence);
        return py::make_tuple(d.match, d.confidence, d.offset, ranked, alignments);
      },
      py::arg("query"), py::arg("rows"), py::arg("streams"), py::arg("references"), py::arg("windows"),
      py::arg("threshold"), py::arg("tries"));
  // Only published here: decide and is_match take their threshold as a required argument and do
  // not fall back on this value.
  m.attr("MATCH_THRESHOLD") = tool::kMatchThreshold;

#ifdef VESK_PY_STORE
  // bind_store sets HAS_STORE to true, so the attribute exists in both builds and Python can test
  // it before using Store or ShardIndex.
  bind_store(m);
  bind_shard_index(m);
#else
  m.attr("HAS_STORE") = false;
#endif

  // A literal, unlike HOP and WINDOW, which follow the peaks header; a change of the core's rate
  // has to be repeated here.
  m.attr("SAMPLE_RATE") = 44100;
  m.attr("HOP") = peaks::kHop;
  m.attr("WINDOW") = peaks::kWindow;
}
