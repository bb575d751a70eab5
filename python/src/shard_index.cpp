// SPDX-License-Identifier: MIT
// One shard of a library for a Dask worker (vesk_audio.distributed): some of
// the store's references filed from their stored signatures into a candidate
// index of the shard's own, in a folder of the worker's, and the two stages
// of a query answered for them. A query's probes are chosen over the whole
// library from the shards' posting counts summed (probes()), so each shard
// ranks its references by the hits one index of every reference would give
// them; its best candidates come back with their exact rows. The candidates
// kept over every shard are then answered for as one Library answers for
// its index's (answer_candidates()), factor search included.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding_common.hpp"
#include "candidate_index.hpp"
#include "ffi/index_builder.hpp"
#include "library_db.hpp"
#include "peak_combinations.hpp"
#include "query_answer.hpp"
#include "reference/signature_stream.hpp"
#include "reference_set.hpp"

namespace vesk::binding {
namespace {

// (id, hits, [(offset, score, votes)]): a candidate and its exact rows.
using ShardCandidate =
    std::tuple<std::int64_t, std::uint32_t, std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>>>;

class ShardIndex {
 public:
  // Files the references among `ids` that the library at `database` holds
  // into a new candidate index at `dir` (a folder that must not hold one).
  ShardIndex(const std::string& database, const std::string& dir, const std::vector<std::int64_t>& ids)
      : index_(open_new(dir)) {
    py::gil_scoped_release unlocked;
    auto db = checked(tool::LibraryDb::open(database, tool::Access::ReadOnly));
    constexpr std::size_t kBatch = 64;  // references per write transaction
    for (std::size_t i = 0; i < ids.size(); i += kBatch) {
      checked(index_.begin());
      for (std::size_t j = i; j < std::min(ids.size(), i + kBatch); ++j) {
        auto entry = checked(db.load_one(ids[j]));
        if (!entry) continue;
        checked(index_.add(ids[j], entry->second));
        ids_.push_back(ids[j]);
        peaks_ += entry->second.peaks.size();
      }
      checked(index_.commit());
    }
  }

  const std::vector<std::int64_t>& ids() const { return ids_; }
  std::uint64_t peaks() const { return peaks_; }

  // The postings this shard files under each of the query's combinations.
  std::vector<std::uint64_t> counts(const py::object& query_stream) {
    const peaks::Signature q = parse(Bytes(query_stream, "query"));
    py::gil_scoped_release unlocked;
    return checked(index_.posting_counts(tool::peak_combinations(q)));
  }

  // The `count` references of the shard with the most aligned hits of the
  // query's combinations at `probes` (positions, from probes()), best first
  // (then id), each with its exact rows against the query. With `every`
  // (a library no larger than the rescoring, which is matched whole), the
  // shard's references without a hit follow with none.
  std::vector<ShardCandidate> candidates(const py::object& query_stream, const std::vector<std::size_t>& probes,
                                         std::size_t count, bool every) {
    const peaks::Signature q = parse(Bytes(query_stream, "query"));
    py::gil_scoped_release unlocked;
    const std::vector<tool::Combination> combos = tool::peak_combinations(q);
    std::vector<tool::Combination> chosen;
    for (const std::size_t p : probes) {
      if (p >= combos.size()) throw LibraryError("a probe lies outside the query's combinations");
      chosen.push_back(combos[p]);
    }
    const auto postings = checked(index_.postings(chosen));
    std::vector<std::uint64_t> hits;
    for (std::size_t i = 0; i < chosen.size(); ++i) tool::CandidateIndex::add_hits(postings[i], chosen[i].window, hits);
    std::vector<tool::CandidateHit> ranked = tool::CandidateIndex::rank(hits);
    if (every) {
      std::vector<std::int64_t> hit;
      for (const auto& h : ranked) hit.push_back(h.id);
      std::sort(hit.begin(), hit.end());
      for (const std::int64_t id : ids_)
        if (!std::binary_search(hit.begin(), hit.end(), id)) ranked.push_back({id, 0, 0});
    }
    if (ranked.size() > count) ranked.resize(count);
    std::vector<std::int64_t> ids;
    for (const auto& h : ranked) ids.push_back(h.id);
    std::vector<peaks::Signature> sigs;
    const std::vector<bool> found = checked(index_.stored_peaks(ids, sigs));
    std::vector<ShardCandidate> out;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if (!found[i]) throw LibraryError("the shard's index lost the peaks of reference " + std::to_string(ids[i]));
      IndexBuilder alone;
      alone.index.append(sigs[i]);
      std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> rows;
      for (const table::Match& m : ffi::index_match(alone, q)) rows.emplace_back(m.offset, m.score, m.votes);
      out.emplace_back(ids[i], ranked[i].hits, std::move(rows));
    }
    return out;
  }

 private:
  static tool::CandidateIndex open_new(const std::string& dir) {
    py::gil_scoped_release unlocked;
    return checked(tool::CandidateIndex::open(dir, true));
  }

  tool::CandidateIndex index_;
  std::vector<std::int64_t> ids_;
  std::uint64_t peaks_ = 0;
};

// The entries `ids` of the library `db` (opened on first use), in the order
// given, each as the library still holds it.
std::vector<std::pair<tool::Reference, peaks::Signature>> load_chosen(const std::string& database,
                                                                      std::optional<tool::LibraryDb>& db,
                                                                      const std::vector<std::int64_t>& ids) {
  std::vector<std::pair<tool::Reference, peaks::Signature>> chosen;
  if (ids.empty()) return chosen;
  if (!db) db.emplace(checked(tool::LibraryDb::open(database, tool::Access::ReadOnly)));
  for (const std::int64_t id : ids) {
    auto entry = checked(db->load_one(id));
    if (!entry)
      throw LibraryError(database + ": entry " + std::to_string(id) +
                         " was removed since the library was opened; open it again");
    chosen.push_back(std::move(*entry));
  }
  return chosen;
}

// The answer for a query whose candidates were chosen over the shards: the
// references `ids` (in id order) of the library at `database`, which holds
// `references` of `windows` windows in all, read from it and answered for as
// one Library answers for its index's candidates. `samples` (None for a
// signature alone) is the query's audio at 44100 Hz for the search.
// `widen(stream)` gives the ids the shards choose for a signature stream
// (a transformed query of the search), as they chose `ids` for the query's.
py::tuple answer_candidates(const std::string& database, const py::object& query_stream, const py::object& samples,
                            long long channels, const std::vector<std::int64_t>& ids, std::size_t references,
                            std::uint64_t windows, std::size_t top, double threshold, bool search,
                            const py::object& widen) {
  const peaks::Signature query = parse(Bytes(query_stream, "query"));
  std::optional<Clip> clip;
  if (!samples.is_none()) clip.emplace(samples, channels);
  QueryReply reply;
  {
    py::gil_scoped_release unlocked;
    std::optional<tool::LibraryDb> db;
    tool::CandidateSet found =
        tool::candidate_set_of(load_chosen(database, db, ids), tool::LibraryStats{references, windows});
    // The shards are asked from Python, with the GIL; what fails there
    // (a lost cluster, a timeout) is raised as it was.
    const tool::ChooseCandidates choose =
        [&](const peaks::Signature& sig) -> Result<std::vector<std::pair<tool::Reference, peaks::Signature>>> {
      const Buffer stream = reference::signature_stream(sig);
      std::vector<std::int64_t> more;
      {
        py::gil_scoped_acquire held;
        more = widen(to_bytes(stream)).cast<std::vector<std::int64_t>>();
      }
      return load_chosen(database, db, more);
    };
    const tool::QueryReferences refs =
        widen.is_none() ? tool::query_references(found.set, found.whole) : tool::widened_references(found, choose);
    reply = answer_over(query, clip ? &*clip : nullptr, found.set, refs, references, top, threshold, search);
  }
  return reply_tuple(reply);
}

}  // namespace

void bind_shard_index(py::module_& m) {
  py::class_<ShardIndex>(m, "ShardIndex")
      .def(py::init<const std::string&, const std::string&, const std::vector<std::int64_t>&>(), py::arg("database"),
           py::arg("dir"), py::arg("ids"))
      .def("ids", &ShardIndex::ids)
      .def("peaks", &ShardIndex::peaks)
      .def("counts", &ShardIndex::counts, py::arg("query"))
      .def("candidates", &ShardIndex::candidates, py::arg("query"), py::arg("probes"), py::arg("count"),
           py::arg("every") = false);
  // The probes one index of the whole library takes: the positions of the
  // query's rarest combinations present, from their posting counts summed
  // over the shards.
  m.def(
      "shard_probes",
      [](const std::vector<std::uint64_t>& counts) {
        return tool::CandidateIndex::rarest(counts, tool::CandidateIndex::kProbes);
      },
      py::arg("counts"));
  m.def("answer_candidates", &answer_candidates, py::arg("database"), py::arg("query"), py::arg("samples"),
        py::arg("channels"), py::arg("ids"), py::arg("references"), py::arg("windows"), py::arg("top"),
        py::arg("threshold"), py::arg("search"), py::arg("widen") = py::none());
}

}  // namespace vesk::binding
