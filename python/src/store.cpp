// SPDX-License-Identifier: MIT
// The tool's store, decoder and identify path for Python: the library file
// and its candidate index opened through tools/core (library_db,
// two_stage), answers made by identify_query and listed by reference_set as
// `vesk identify` makes and lists them,
// references added and removed through the tool's writer, audio of any
// format read by the tool's decoder and resampled by its resampler.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio_file.hpp"
#include "binding_common.hpp"
#include "candidate_index.hpp"
#include "folder_walk.hpp"
#include "library_add.hpp"
#include "library_db.hpp"
#include "query_answer.hpp"
#include "reference/signature_stream.hpp"
#include "reference_set.hpp"
#include "resampler.hpp"
#include "two_stage.hpp"

namespace vesk::binding {
namespace {

using tool::Reference;

py::array_t<std::int32_t> int_array(const std::vector<std::int32_t>& v) {
  py::array_t<std::int32_t> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

// decode(path or bytes) -> (samples, channels, source_rate, format, seconds,
// warning): the samples the tool fingerprints, interleaved, at 44100 Hz.
py::tuple decode(const py::object& source) {
  Result<tool::Audio> audio = Failure{""};
  if (py::isinstance<py::str>(source)) {
    const auto path = source.cast<std::string>();
    py::gil_scoped_release unlocked;
    audio = tool::read_audio(path);
    if (!audio) audio = Failure{path + ": " + audio.error().text};
  } else {
    const Bytes in(source, "source");
    py::gil_scoped_release unlocked;
    audio = tool::read_audio_bytes(in.data(), in.size());
  }
  tool::Audio a = checked(std::move(audio));
  return py::make_tuple(int_array(a.samples), a.info.channels, a.info.source_rate, a.info.format, a.info.seconds,
                        a.info.warning);
}

// Interleaved int32 samples at `rate` resampled to 44100 Hz as the tool
// resamples decoded audio (resampler.hpp); the scale is kept.
py::array_t<std::int32_t> resample(const py::object& samples, long long channels, long long rate) {
  const Clip clip(samples, channels);
  if (rate < tool::kMinSourceRate || rate > tool::kMaxSourceRate)
    throw py::value_error(tool::rate_refusal(rate < 0 ? 0u : static_cast<std::uint32_t>(std::min(rate, 0xFFFFFFFFLL))));
  std::vector<std::int32_t> out;
  {
    py::gil_scoped_release unlocked;
    auto r = tool::Resampler::create(static_cast<std::uint32_t>(rate), clip.channels(),
                                     [&](const std::int32_t* s, std::size_t frames) {
                                       out.insert(out.end(), s, s + frames * clip.channels());
                                       return true;
                                     });
    if (!r) throw LibraryError(r.error().text);
    constexpr std::size_t kBlock = 1 << 14;
    std::vector<double> block;
    const std::size_t frames = clip.count() / clip.channels();
    for (std::size_t f = 0; f < frames; f += kBlock) {
      const std::size_t n = std::min(kBlock, frames - f);
      block.resize(n * clip.channels());
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<double>(clip.data()[f * clip.channels() + i]) / 2147483648.0;
      auto pushed = r.value()->push(block.data(), n);
      if (!pushed) throw LibraryError(pushed.error().text);
    }
    auto done = r.value()->finish();
    if (!done) throw LibraryError(done.error().text);
  }
  return int_array(out);
}

using RefTuple = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::string, std::uint32_t,
                            std::uint16_t, double, std::uint32_t, std::uint32_t, std::string>;

RefTuple ref_tuple(const Reference& r) {
  return {r.id, r.name, r.path, r.group, r.format, r.source_rate, r.channels, r.seconds, r.frames, r.peaks, r.hash};
}

// Every entry of the library at `path`, read-only, in id order.
std::vector<RefTuple> list_references(const std::string& path) {
  py::gil_scoped_release unlocked;
  auto db = checked(tool::LibraryDb::open(path, tool::Access::ReadOnly));
  std::vector<RefTuple> out;
  for (const Reference& r : checked(db.list())) out.push_back(ref_tuple(r));
  return out;
}

// (id, name, signature stream) of the entries among `ids` that the library
// holds, each checked as the tool checks it when read, in the order given.
std::vector<std::tuple<std::int64_t, std::string, py::bytes>> load_signatures(const std::string& path,
                                                                              const std::vector<std::int64_t>& ids) {
  std::vector<std::tuple<std::int64_t, std::string, Buffer>> got;
  {
    py::gil_scoped_release unlocked;
    auto db = checked(tool::LibraryDb::open(path, tool::Access::ReadOnly));
    for (const std::int64_t id : ids) {
      auto entry = checked(db.load_one(id));
      if (entry) got.emplace_back(id, entry->first.name, reference::signature_stream(entry->second));
    }
  }
  std::vector<std::tuple<std::int64_t, std::string, py::bytes>> out;
  for (const auto& [id, name, stream] : got) out.emplace_back(id, name, to_bytes(stream));
  return out;
}

// A library opened read-only: through its candidate index when that stands
// for it, else (and for exhaustive answers) every reference loaded, as the
// tool falls back. Writes open the library for writing for one change and
// open the reader again. One call at a time (the SQLite and LMDB handles
// are the store's); the lock is taken without the GIL.
class Store {
 public:
  // With `create`, a missing library is made, with its index, as `vesk
  // library add` makes one.
  Store(std::string path, bool create) : path_(std::move(path)) {
    py::gil_scoped_release unlocked;
    if (create) {
      auto db = checked(tool::LibraryDb::open(path_, tool::Access::Create));
      auto writer = checked(tool::IndexedWriter::open(db));
      checked(writer.flush());
    }
    open();
  }

  std::size_t size() {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(mu_);
    return indexed_ ? indexed_->size() : all_->meta.size();
  }

  // Why the index is not used (empty when it is).
  std::string stale() {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(mu_);
    return stale_;
  }

  std::vector<RefTuple> references() {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(mu_);
    std::vector<RefTuple> out;
    if (!indexed_) {
      for (const Reference& r : all_->meta) out.push_back(ref_tuple(r));
      return out;
    }
    for (const Reference& r : checked(indexed_->db().list())) out.push_back(ref_tuple(r));
    return out;
  }

  // The answer as reply_tuple gives it.
  py::tuple identify(const py::object& query_stream, const py::object& samples, long long channels, std::size_t top,
                     double threshold, std::size_t rescore, bool search, bool exhaustive) {
    const peaks::Signature query = parse(Bytes(query_stream, "query"));
    std::optional<Clip> clip;
    if (!samples.is_none()) clip.emplace(samples, channels);
    QueryReply reply;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> hold(mu_);
      if (exhaustive && !all_) all_ = load_all();
      tool::CandidateSet found;
      const bool two_stage = indexed_ && !exhaustive;
      const std::size_t count = std::max(rescore, top + 1);
      if (two_stage && query.frames > 0) found = checked(tool::candidate_set(*indexed_, query, count));
      const tool::ReferenceSet& set = two_stage ? found.set : *all_;
      // The search widens the candidates as `vesk identify` does.
      const tool::ChooseCandidates choose =
          two_stage ? tool::index_candidates(*indexed_, count) : tool::ChooseCandidates{};
      const tool::QueryReferences refs =
          two_stage ? tool::widened_references(found, choose) : tool::query_references(*all_);
      reply = answer_over(query, clip ? &*clip : nullptr, set, refs, two_stage ? indexed_->size() : all_->meta.size(),
                          top, threshold, search);
    }
    return reply_tuple(reply);
  }

  // (id, already stored, replaced ids) of a file added as `vesk library add`
  // adds it; `name` replaces the file name when not empty.
  py::tuple add_file(const std::string& path, const std::string& name, bool groups) {
    Written w;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> hold(mu_);
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) throw LibraryError(path + ": is a folder; add its files one by one");
      const tool::Walk walk = tool::walk_paths({path});
      if (walk.files.size() != 1)
        throw LibraryError(path + ": " + (walk.skipped.empty() ? "cannot be read" : walk.skipped.front().reason));
      const tool::Item item{walk.files.front(), tool::stored_path(path)};
      w = write([&](tool::LibraryDb& db, tool::IndexedWriter& writer) -> Result<Written> {
        // Stored content is found by the store itself, so nothing is listed.
        tool::Outcome out = tool::process(item, {});
        if (out.kind != tool::Outcome::Fingerprinted) return Failure{path + ": " + out.reason};
        if (!name.empty()) out.meta.name = name;
        return file(db, writer, out, groups);
      });
    }
    return py::make_tuple(w.id, w.already, w.replaced);
  }

  // The same for samples at 44100 Hz, stored under `name` (its path too,
  // so adding other samples under that name replaces them); `source_rate`
  // is the rate they had before resampling.
  py::tuple add_samples(const py::object& samples, long long channels, const std::string& name,
                        std::uint32_t source_rate, bool groups) {
    if (name.empty()) throw py::value_error("samples need a name");
    const Clip clip(samples, channels);
    Written w;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> hold(mu_);
      auto sig = peaks::signature(clip.data(), clip.count(), clip.channels());
      if (!sig) throw LibraryError(sig.error().text);
      // The content hash of samples: their channel count and PCM bytes.
      std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(clip.channels() >> 8),
                                      static_cast<std::uint8_t>(clip.channels() & 0xFF)};
      for (std::size_t i = 0; i < clip.count(); ++i) {
        const auto u = static_cast<std::uint32_t>(clip.data()[i]);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
      }
      tool::Outcome out;
      out.kind = tool::Outcome::Fingerprinted;
      out.meta.name = name;
      out.meta.path = name;
      out.meta.format = "PCM 32-bit samples";
      out.meta.source_rate = source_rate;
      out.meta.channels = clip.channels();
      out.meta.seconds = static_cast<double>(clip.count() / clip.channels()) / tool::kSampleRate;
      out.meta.hash = checked(tool::content_hash_bytes(bytes.data(), bytes.size()));
      out.signature = std::move(sig).value();
      w = write([&](tool::LibraryDb& db, tool::IndexedWriter& writer) { return file(db, writer, out, groups); });
    }
    return py::make_tuple(w.id, w.already, w.replaced);
  }

  // The ids removed: the entry with that id or every entry of that name.
  std::vector<std::int64_t> remove(const std::string& id_or_name) {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::int64_t> ids;
    write([&](tool::LibraryDb&, tool::IndexedWriter& writer) -> Result<bool> {
      auto removed = writer.remove(id_or_name);
      if (!removed) return removed.error();
      for (const Reference& r : removed.value()) ids.push_back(r.id);
      return true;
    });
    return ids;
  }

 private:
  struct Written {
    std::int64_t id = 0;
    bool already = false;
    std::vector<std::int64_t> replaced;
  };

  void open() {
    indexed_.reset();
    all_.reset();
    stale_.clear();
    auto lib = tool::IndexedLibrary::open(path_);
    if (lib && lib.value().stale().empty()) {
      indexed_ = std::move(lib).value();
      return;
    }
    // A library that does not open fails here; an index that cannot stand
    // for it is passed over, as the tool does.
    if (!lib && lib.error().text.rfind(tool::CandidateIndex::path_for(path_), 0) != 0)
      throw LibraryError(lib.error().text);
    stale_ = lib ? tool::CandidateIndex::path_for(path_) + ": " + lib.value().stale() : lib.error().text;
    all_ = load_all();
  }

  tool::ReferenceSet load_all() {
    auto db = checked(tool::LibraryDb::open(path_, tool::Access::ReadOnly));
    tool::ReferenceSet set;
    for (auto& [meta, sig] : checked(db.load())) {
      set.index.add(sig);
      set.signatures.push_back(std::move(sig));
      set.meta.push_back(std::move(meta));
    }
    return set;
  }

  // Stores a fingerprinted reference as `vesk library add` files it (in the
  // group of a recording it repeats, with `groups`).
  static Result<Written> file(tool::LibraryDb& db, tool::IndexedWriter& writer, tool::Outcome& out, bool groups) {
    tool::Recordings recordings(db);
    auto filed = tool::file_reference(recordings, writer, out, groups);
    if (!filed) return filed.error();
    Written w;
    w.id = filed.value().stored.id;
    w.already = filed.value().stored.already;
    for (const Reference& r : filed.value().stored.replaced) w.replaced.push_back(r.id);
    return w;
  }

  // Runs `change` on the library opened for writing with its index in
  // step, commits the index, and opens the reader again.
  template <class Change>
  auto write(Change&& change)
      -> decltype(checked(change(std::declval<tool::LibraryDb&>(), std::declval<tool::IndexedWriter&>()))) {
    auto db = checked(tool::LibraryDb::open(path_, tool::Access::Write));
    auto writer = checked(tool::IndexedWriter::open(db));
    auto result = change(db, writer);
    auto flushed = writer.flush();
    // The reader is opened again whatever happened, so that it sees what
    // was committed.
    open();
    if (!flushed) throw LibraryError(flushed.error().text);
    return checked(std::move(result));
  }

  std::string path_;
  std::mutex mu_;
  std::optional<tool::IndexedLibrary> indexed_;
  std::optional<tool::ReferenceSet> all_;
  std::string stale_;
};

}  // namespace

void bind_store(py::module_& m) {
  m.attr("HAS_STORE") = true;
  m.def("decode", &decode, py::arg("source"));
  m.def("list_references", &list_references, py::arg("path"));
  m.def("load_signatures", &load_signatures, py::arg("path"), py::arg("ids"));
  m.def("resample", &resample, py::arg("samples"), py::arg("channels"), py::arg("rate"));
  py::class_<Store>(m, "Store")
      .def(py::init<std::string, bool>(), py::arg("path"), py::arg("create"))
      .def("size", &Store::size)
      .def("stale", &Store::stale)
      .def("references", &Store::references)
      .def("identify", &Store::identify, py::arg("query"), py::arg("samples"), py::arg("channels"), py::arg("top"),
           py::arg("threshold"), py::arg("rescore"), py::arg("search"), py::arg("exhaustive"))
      .def("add_file", &Store::add_file, py::arg("path"), py::arg("name"), py::arg("groups"))
      .def("add_samples", &Store::add_samples, py::arg("samples"), py::arg("channels"), py::arg("name"),
           py::arg("source_rate"), py::arg("groups"))
      .def("remove", &Store::remove, py::arg("id_or_name"));
}

}  // namespace vesk::binding
