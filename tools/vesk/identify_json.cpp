// SPDX-License-Identifier: MIT
#include "identify_json.hpp"

#include <utility>

namespace vesk::cli {

// At most one of this pair is nonzero for an offset above zero or equal to it: offset 5 gives
// start 0 and lead window_seconds(5), while offset -5 gives start offset_seconds(-5) and lead 0.
// Both JSON row kinds below derive their times from these two, so candidates and alignments agree.
double start_seconds(std::int64_t offset) { return offset > 0 ? 0.0 : offset_seconds(offset); }
double lead_seconds(std::int64_t offset) { return offset > 0 ? window_seconds(offset) : 0.0; }

nlohmann::json answer_json(const Answer& a) {
  nlohmann::json j;
  json_name(j, "query", a.query);
  j["status"] = a.status;
  // An unreadable query ends here with only its name, status and error, so a reader must check the
  // status before using other keys. A "too short" one goes on and gets an empty candidate list.
  if (a.status == "unreadable") {
    j["error"] = a.reason;
    return j;
  }
  j["format"] = a.info.format;
  j["seconds"] = a.info.seconds;
  j["windows"] = a.windows;
  j["peaks"] = a.peaks;
  // Set to an array explicitly, so that no candidates gives [] and not null.
  auto& c = j["candidates"] = nlohmann::json::array();
  for (std::size_t i = 0; i < a.top.size(); ++i) {
    const auto& t = a.top[i];
    nlohmann::json row{{"rank", i + 1}, {"id", t.ref.id}};
    json_name(row, "reference", t.ref.name);
    json_name(row, "path", t.ref.path);
    row.update({{"offset", t.row.offset},
                {"time", format_time(start_seconds(t.row.offset))},
                {"seconds", start_seconds(t.row.offset)},
                {"query_seconds", lead_seconds(t.row.offset)},
                {"score", t.row.score},
                {"votes", t.row.votes},
                {"confidence", t.confidence}});
    c.push_back(std::move(row));
  }
  // Depends on there being candidates, not on the status: a "no match" that lists some has these
  // three keys too, and without candidates they are absent, not empty.
  if (!a.top.empty()) {
    j["confidence"] = a.top.front().confidence;
    auto& also = j["also"] = nlohmann::json::array();
    for (const auto& name : a.also) {
      nlohmann::json n;
      json_name(n, "reference", name);
      also.push_back(std::move(n));
    }
    // Alignments of the answer's reference that explain the query almost as
    // well; the first is the one given above.
    auto& al = j["alignments"] = nlohmann::json::array();
    for (const auto& g : a.alignments)
      al.push_back({{"offset", g.offset},
                    {"seconds", start_seconds(g.offset)},
                    {"time", format_time(start_seconds(g.offset))},
                    {"query_seconds", lead_seconds(g.offset)},
                    {"score", g.score},
                    {"exact", g.exact},
                    {"spread", g.spread},
                    {"confidence", g.confidence}});
  }
  j["factor"] = {{"kind", tool::kind_name(a.factor_kind)}, {"value", a.factor}, {"tries", a.factor_tries}};
  return j;
}

nlohmann::json identify_json(std::size_t references, double threshold, const std::vector<Answer>& answers) {
  std::size_t matched = 0;
  // The comparison adds 0 or 1: "match", "no match" and "unreadable" give 1, with three entries in
  // the queries array, in input order.
  for (const auto& a : answers) matched += a.status == "match";
  nlohmann::json j{{"references", references}, {"threshold", threshold}, {"matched", matched}};
  auto& qs = j["queries"] = nlohmann::json::array();
  for (const auto& a : answers) qs.push_back(answer_json(a));
  return j;
}

}  // namespace vesk::cli
