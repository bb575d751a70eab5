// SPDX-License-Identifier: MIT
#include "cli_util.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "confidence.hpp"
#include "exit_codes.hpp"
#include "folder_walk.hpp"

namespace vesk::cli {

namespace fs = std::filesystem;

// Formats text for people and JSON, and turns command-line paths into references, queries and
// timelines that commands can match. Names pass through one UTF-8 decoder, so text output and JSON
// agree on which bytes are malformed. References come from a stored library or from files
// fingerprinted on several threads, and end in a ReferenceSet whose metadata, index and optional
// signatures share one numbering. A query is decoded from a file or standard input into a
// signature, and build_timeline matches slices of such a signature against the set. Unreadable
// reference inputs collect in Problems instead of stopping the run.
std::string format_time(double seconds) {
  // Written as a negated comparison because NaN fails every comparison. The bound also keeps the
  // milliseconds, below 10^18, within std::int64_t.
  if (!(std::fabs(seconds) < 1e15)) return "--:--.---";  // NaN too
  // Rounding comes before the split into fields so that a carry reaches the minutes: 59.9996 s
  // becomes 60000 ms and prints 1:00.000, not 0:60.000.
  const auto ms = static_cast<std::int64_t>(std::llround(std::fabs(seconds) * 1000.0));
  // The sign depends on the rounded value, so -0.0004 s prints 0:00.000 without a minus.
  const char* sign = seconds < 0 && ms != 0 ? "-" : "";
  const std::int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  char buf[64];
  if (h == 0)
    std::snprintf(buf, sizeof buf, "%s%" PRId64 ":%02" PRId64 ".%03" PRId64, sign, m, s, f);
  else
    std::snprintf(buf, sizeof buf, "%s%" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, sign, h, m, s, f);
  return buf;
}

namespace {

// The code point of the UTF-8 sequence at s[i] and its length, or length 0
// for a byte that does not start a well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> utf8_at(std::string_view s, std::size_t i) {
  // Reads without a bounds check: i must be inside s, and continuation bytes are read only after
  // the length check below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  // The smallest code point that needs this length; a smaller result is an overlong form. E0 80 80
  // decodes to 0, below 0x800, and is refused.
  char32_t cp, min;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the string counts as malformed; the subtraction cannot wrap
  // while i is inside s.
  if (s.size() - i < n) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Invisible code points that move or break the text around them.
bool is_layout_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string text_name(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  char buf[16];
  for (std::size_t i = 0; i < raw.size();) {
    const auto [cp, n] = utf8_at(raw, i);
    // Only the one bad byte is consumed, so decoding resumes at the next byte and a valid
    // character after it survives.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(raw[i])));
      out += buf;
      i += 1;
      continue;
    }
    // Doubling keeps the escapes unambiguous: a name holding a backslash and an n prints as \\n,
    // while a real newline prints as \n.
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
      out += buf;
    } else if (is_layout_control(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(raw.substr(i, n));
    }
    i += n;
  }
  return out;
}

void json_name(nlohmann::json& obj, const std::string& key, std::string_view raw) {
  std::string shown;
  // Cleared by the first malformed byte. A name that really contains U+FFFD stays exact, so the
  // extra key is what tells the two apart.
  bool exact = true;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = utf8_at(raw, i).second;
    if (n == 0) {
      shown += "\xEF\xBF\xBD";  // U+FFFD
      exact = false;
      i += 1;
    } else {
      shown.append(raw.substr(i, n));
      i += n;
    }
  }
  obj[key] = shown;
  if (exact) return;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * raw.size());
  // The hex covers the whole name, not just its bad bytes: the bytes 61 FF give "a" plus U+FFFD,
  // and "61ff" under the second key.
  for (const char c : raw) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 15];
  }
  obj[key + "_bytes"] = hex;
}

std::string json_text(const nlohmann::json& doc, int indent) {
  return doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

double window_seconds(std::int64_t windows) {
  return static_cast<double>(windows) * static_cast<double>(peaks::kHop) / static_cast<double>(tool::kSampleRate);
}

double segment_end_seconds(std::uint32_t end, std::uint32_t frames, double duration) {
  // The recording rarely ends exactly on a hop, so its real duration is used once `end` reaches
  // the window count.
  return end >= frames ? duration : window_seconds(end);
}

// The sign flips because a query cut 50 windows into a reference wins at offset -50, which must
// give a positive time.
double offset_seconds(std::int64_t offset) { return window_seconds(-offset); }

void Problems::report(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "vesk %s: %s: %s\n", command_.c_str(), text_name(path).c_str(), text_name(reason).c_str());
  // Stored raw, since summary escapes the path itself; storing the escaped form would double its
  // backslashes twice.
  skipped_.emplace_back(path, reason);
}

void Problems::summary() const {
  if (!ignored_.empty())
    std::fprintf(stderr, "vesk %s: ignored %zu file(s) in folders that are not audio\n", command_.c_str(),
                 ignored_.size());
  if (skipped_.empty()) return;
  std::string names;
  for (const auto& s : skipped_) names += (names.empty() ? "" : ", ") + text_name(s.first);
  std::fprintf(stderr, "vesk %s: skipped %zu input(s): %s\n", command_.c_str(), skipped_.size(), names.c_str());
}

std::vector<InputPath> expand_paths(const std::vector<std::string>& paths, Problems& problems) {
  const tool::Walk walk = tool::walk_paths(paths);
  for (const tool::WalkSkip& s : walk.skipped) problems.report(s.path, s.reason);
  std::vector<InputPath> out;
  out.reserve(walk.files.size());
  for (const tool::WalkedFile& f : walk.files) out.push_back({f.path, !f.named});
  return out;
}

std::vector<std::string> shown_names(const std::vector<tool::Reference>& refs) {
  // Names are counted in a first pass so that the first holder of a shared name shows its path
  // too, not only the later ones.
  std::map<std::string, std::size_t> count;
  for (const tool::Reference& r : refs) ++count[r.name];
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const tool::Reference& r : refs) out.push_back(count[r.name] > 1 ? r.path : r.name);
  return out;
}

// Tests the start of the reason only, so any detail after these words does not matter. The wording
// must stay in step with the code that produces it.
bool is_not_audio(const std::string& reason) { return reason.rfind("not an audio file", 0) == 0; }

// With more than one thread, calls run concurrently and finish in no fixed order, so fn must guard
// whatever it shares. An exception leaving fn on a worker ends the process.
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, n);
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // The atomic increment hands each index to exactly one worker, and a slow item holds up only
      // the thread that took it.
      for (std::size_t i = next++; i < n; i = next++) fn(i);
    });
  // The workers hold references to next, n and fn, so all must finish before this frame goes away.
  for (auto& t : pool) t.join();
}

void add_reference_options(CLI::App& cmd, std::string& library, std::vector<std::string>& refs) {
  auto* lib = cmd.add_option("--library,-l", library, "Reference library (a database made by `vesk library add`)");
  // One path per --ref, so that a query after it is never taken for one.
  auto* ref = cmd.add_option("--ref", refs, "A reference file or folder, fingerprinted for this run only (repeatable)")
                  ->allow_extra_args(false);
  lib->excludes(ref);
  ref->excludes(lib);
}

void require_references(const std::string& library, const std::vector<std::string>& refs) {
  if (!library.empty() || !refs.empty()) return;
  // The default library stands in when there is one.
  const std::string fallback = tool::default_library_path();
  // Thrown as a CLI11 error so that the parser reports it like any other missing option. Only
  // existence is tested here; load_references finds out whether the file opens.
  if (fallback.empty() || !fs::exists(fallback)) throw CLI::RequiredError("--library or --ref (no default library)");
}

int load_references(const std::string& library, const std::vector<std::string>& refs, bool keep_signatures,
                    Problems& problems, ReferenceSet& out) {
  // An explicit library comes first, refs are used only without one, and with neither the default
  // library is opened, the same fallback require_references checks.
  if (!library.empty() || refs.empty()) {
    const std::string path = library.empty() ? tool::default_library_path() : library;
    auto db = tool::LibraryDb::open(path, tool::Access::ReadOnly);
    if (!db) {
      std::fprintf(stderr, "vesk: %s\n", text_name(db.error().text).c_str());
      return kExitDatabase;
    }
    auto rows = db.value().load();
    if (!rows) {
      std::fprintf(stderr, "vesk: %s\n", text_name(rows.error().text).c_str());
      return kExitDatabase;
    }
    for (auto& [meta, sig] : rows.value()) {
      // The index takes the signature before it is moved away below. The three adds per reference
      // keep positions equal, so a row's ref also indexes meta and signatures.
      out.index.add(sig);
      if (keep_signatures) out.signatures.push_back(std::move(sig));
      out.meta.push_back(std::move(meta));
    }
    return kExitOk;
  }
  const auto inputs = expand_paths(refs, problems);
  // One slot per input, sized beforehand, lets the workers write without a lock. The loop below
  // then runs on one thread, so numbering and reports follow input order whichever file finished
  // first.
  std::vector<std::optional<Result<tool::Fingerprint>>> prints(inputs.size());
  parallel_for(inputs.size(), 0, [&](std::size_t i) { prints[i] = tool::fingerprint_file(inputs[i].path); });
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto& r = *prints[i];
    if (!r) {
      // A non-audio file is passed over quietly only when a folder walk found it; one the user
      // named is reported.
      if (inputs[i].walked && is_not_audio(r.error().text))
        problems.ignore(inputs[i].path);
      else
        problems.report(inputs[i].path, r.error().text);
      continue;
    }
    tool::Reference meta;
    // Numbered by references kept, not by input position: if the second of three files fails, the
    // others get ids 1 and 2.
    meta.id = static_cast<std::int64_t>(out.meta.size()) + 1;
    meta.group = meta.id;
    meta.path = inputs[i].path;
    meta.name = fs::path(inputs[i].path).filename().string();
    meta.format = r.value().info.format;
    meta.source_rate = r.value().info.source_rate;
    meta.channels = r.value().info.channels;
    meta.seconds = r.value().info.seconds;
    meta.frames = r.value().signature.frames;
    meta.peaks = static_cast<std::uint32_t>(r.value().signature.peaks.size());
    if (keep_signatures) out.signatures.push_back(r.value().signature);
    out.index.add(r.value().signature);
    out.meta.push_back(std::move(meta));
  }
  // Success even when every input was skipped, so a caller must look at `problems` or an empty
  // `meta`.
  return kExitOk;
}

Result<std::vector<std::uint8_t>> read_stdin() {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // fread returns 0 at the end and on failure alike; ferror tells them apart, and a partial read
  // is discarded.
  if (std::ferror(stdin)) return Failure{"cannot read standard input"};
  return bytes;
}

namespace {

// Returns the byte count, 0 at the end or -1 on failure, and may give fewer than len bytes. It
// reads the descriptor directly, so bytes already buffered through stdin by read_stdin are not
// seen here.
long pull_stdin(std::uint8_t* buf, std::size_t len) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buf, len);
    // A signal arriving before any data is not an error, so the read is retried.
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

}  // namespace

void add_raw_option(CLI::App& cmd, std::string& raw) {
  cmd.add_option("--raw", raw,
                 "Read the inputs as headerless PCM of this layout, ENCODING:CHANNELS:RATE (e.g. s16le:2:44100)")
      ->check([](const std::string& text) {
        auto l = tool::parse_raw_layout(text);
        // CLI11 takes an empty string as valid and any other as the error to show. The option
        // keeps its text; the parsed layout is dropped here.
        return l ? std::string() : l.error().text;
      });
}

Result<tool::AudioInfo> decode_input(const std::string& path, const std::optional<tool::RawLayout>& raw,
                                     tool::AudioSink& sink) {
  if (raw) {
    if (path == "-") return tool::decode_raw(pull_stdin, *raw, sink);
    Result<std::unique_ptr<tool::ByteSource>> src = tool::open_byte_source(path);
    if (!src) return src.error();
    tool::ByteSource& s = *src.value();
    return tool::decode_raw(
        [&s](std::uint8_t* buf, std::size_t len) -> long {
          const std::size_t got = s.read(buf, len);
          // A read of 0 can mean the end or a failure, so the source's error state decides, giving
          // decode_raw the same convention as pull_stdin.
          return got == 0 && s.error() ? -1 : static_cast<long>(got);
        },
        *raw, sink);
  }
  if (path == "-") return tool::decode_stream(pull_stdin, sink);
  return tool::decode_file(path, sink);
}

Result<tool::Fingerprint> read_query(const std::string& path, const std::optional<tool::RawLayout>& raw) {
  tool::SignatureSink sink;
  Result<tool::AudioInfo> info = decode_input(path, raw, sink);
  if (!info) return info.error();
  if (!info.value().warning.empty())
    std::fprintf(stderr, "vesk: %s: warning: %s\n", path == "-" ? "standard input" : text_name(path).c_str(),
                 info.value().warning.c_str());
  // The signature is finished only after decoding has succeeded, so a failed decode never yields a
  // partial one.
  Result<peaks::Signature> sig = sink.finish();
  if (!sig) return sig.error();
  return tool::Fingerprint{std::move(info).value(), std::move(sig).value()};
}

Result<tool::Fingerprint> read_query(const std::string& path) { return read_query(path, std::nullopt); }

// The set must have been loaded with keep_signatures, since signatures are looked up by reference
// number without a check.
std::vector<tool::Segment> build_timeline(const ReferenceSet& set, const peaks::Signature& recording,
                                          const tool::DecisionOptions& options) {
  // Slices run one after another; the index matches each on every core.
  std::vector<tool::Sighting> seen;
  for (const std::uint32_t start : tool::slice_starts(recording.frames, tool::kSliceWindows, tool::kSliceHop)) {
    const auto q = tool::slice(recording, start, tool::kSliceWindows);
    const auto rows = set.index.match(q);
    if (rows.empty()) continue;
    const auto d = decide(set, q, rows, options);
    // The decision's offset counts from the slice, so adding start makes it count from the
    // recording: a slice at window 400 that lies 50 windows into the reference has offset -50 and
    // is stored as 350. Slices of one continuous playing thus share an offset.
    if (d.match) seen.push_back({start, d.ranked.front().row.ref, d.offset + start, d.confidence});
  }
  return tool::timeline_segments(seen, recording,
                                 [&](std::uint64_t ref) -> const peaks::Signature& { return set.signatures[ref]; });
}

}  // namespace vesk::cli
