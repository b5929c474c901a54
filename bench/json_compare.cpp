// One row of the fair JSON comparison: one library, one operation, one document, in a
// process of its own, so that no library runs under another's heap or memory policy.
// bench/compare-json runs every row several times, interleaved, and takes the medians.
//
//   varnok-json-compare LIBRARY OPERATION DOCUMENT [SECONDS]
//
// LIBRARY is varnok (glibc's allocator as shipped), varnok-policy (the kiosk's memory
// policy, returnLargeBlocksToSystem, set first as the kiosk's main does), varnok-utf8
// (glibc's allocator, the parse straight from the UTF-8 bytes, ParseUtf8), rapidjson
// (Document::Parse with default flags; Writer into a StringBuffer), nlohmann (parse;
// dump) or simdjson (its DOM parser, reused across parses as its documentation
// advises, on a padded copy of the text made once; to_string). OPERATION is parse or
// write. DOCUMENT is 0 to 4, the documents of json_documents.h. Varnok's parse
// includes reading the UTF-8 bytes (FromUtf8), as the kiosk reads a reply; its write
// is Stringify and the UTF-8 text that goes on the wire (ToUtf8).
//
// It prints one line: the processor time per operation in microseconds (user and
// system, the mean over as many operations as fill SECONDS, default 0.5), the rate in
// MB/s of the source document, the number of operations, and the peak of resident
// memory the first operation added, in KiB (from VmHWM after resetting it through
// /proc/self/clear_refs; the text and, for write, the tree were there before).
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json_documents.h"
#include "varnok/json.h"
#include "varnok/platform.h"
#include "varnok/utf.h"

namespace {

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in KiB, or -1 when it cannot be read.
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

volatile std::size_t sink = 0;

// The operation once, and the state it keeps between operations (a parsed tree for
// write, a reused parser for simdjson).
struct Row {
  std::function<void()> prepare;  // once, outside every measure
  std::function<void()> run;
};

Row MakeRow(const std::string& library, const std::string& operation, const std::string& text) {
  using varnok::json::FromUtf8;
  using varnok::json::TJsonValue;
  using varnok::json::ToUtf8;
  const bool parse = operation == "parse";
  if (library == "varnok" || library == "varnok-policy" || library == "varnok-utf8") {
    const bool utf8 = library == "varnok-utf8";
    if (parse) {
      return {[] {},
              [&text, utf8] {
                TJsonValue root;
                if (utf8) {
                  root.ParseUtf8(text);
                } else {
                  root.Parse(FromUtf8(text));
                }
                sink = sink + static_cast<std::size_t>(root.ValueType());
              }};
    }
    auto root = std::make_shared<TJsonValue>();
    return {[root, &text, utf8] {
              if (utf8) {
                root->ParseUtf8(text);
              } else {
                root->Parse(FromUtf8(text));
              }
            },
            [root] {
              const std::string wire = ToUtf8(root->Stringify());
              sink = sink + wire.size();
            }};
  }
  if (library == "rapidjson") {
    if (parse) {
      return {[] {},
              [&text] {
                rapidjson::Document root;
                root.Parse(text.data(), text.size());
                sink = sink + static_cast<std::size_t>(root.GetType());
              }};
    }
    auto root = std::make_shared<rapidjson::Document>();
    return {[root, &text] { root->Parse(text.data(), text.size()); },
            [root] {
              rapidjson::StringBuffer buffer;
              rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
              root->Accept(writer);
              const std::string wire(buffer.GetString(), buffer.GetSize());
              sink = sink + wire.size();
            }};
  }
  if (library == "nlohmann") {
    if (parse) {
      return {[] {},
              [&text] {
                const nlohmann::json root = nlohmann::json::parse(text);
                sink = sink + static_cast<std::size_t>(root.type());
              }};
    }
    auto root = std::make_shared<nlohmann::json>();
    return {[root, &text] { *root = nlohmann::json::parse(text); },
            [root] {
              const std::string wire = root->dump();
              sink = sink + wire.size();
            }};
  }
  if (library == "simdjson") {
    struct State {
      simdjson::padded_string padded;
      simdjson::dom::parser parser;
      simdjson::dom::element root;
    };
    auto state = std::make_shared<State>();
    if (parse) {
      return {[state, &text] { state->padded = simdjson::padded_string(text); },
              [state] {
                simdjson::dom::element root;
                if (state->parser.parse(state->padded).get(root) != simdjson::SUCCESS) std::abort();
                sink = sink + static_cast<std::size_t>(root.type());
              }};
    }
    return {[state, &text] {
              state->padded = simdjson::padded_string(text);
              if (state->parser.parse(state->padded).get(state->root) != simdjson::SUCCESS) {
                std::abort();
              }
            },
            [state] {
              const std::string wire = simdjson::to_string(state->root);
              sink = sink + wire.size();
            }};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr,
                 "usage: %s varnok|varnok-policy|varnok-utf8|rapidjson|nlohmann|simdjson "
                 "parse|write 0-%d [SECONDS]\n",
                 argv[0], varnok::bench::kDocuments - 1);
    return 2;
  }
  const std::string library = argv[1];
  const std::string operation = argv[2];
  const int which = std::atoi(argv[3]);
  const double seconds = argc == 5 ? std::atof(argv[4]) : 0.5;
  if ((operation != "parse" && operation != "write") || which < 0 ||
      which >= varnok::bench::kDocuments || !(seconds > 0)) {
    std::fprintf(stderr, "varnok-json-compare: bad arguments\n");
    return 2;
  }
  // As the kiosk's own main does, before anything else is allocated.
  if (library == "varnok-policy") varnok::returnLargeBlocksToSystem();

  const std::string text = varnok::bench::MakeDocument(which);
  Row row = MakeRow(library, operation, text);
  if (!row.run) {
    std::fprintf(stderr, "varnok-json-compare: unknown library %s\n", library.c_str());
    return 2;
  }
  row.prepare();

  // The first operation, on its own, for the peak.
  const long before = StatusKib("VmRSS");
  const bool reset = ResetPeak();
  row.run();
  const long peak = reset && before >= 0 ? StatusKib("VmHWM") - before : -1;

  long count = 0;
  const double start = ProcessSeconds();
  double elapsed = 0;
  do {
    row.run();
    ++count;
    elapsed = ProcessSeconds() - start;
  } while (elapsed < seconds || count < 3);
  const double perOperation = elapsed / static_cast<double>(count);
  std::printf("%.3f %.1f %ld %ld\n", perOperation * 1e6,
              static_cast<double>(text.size()) / perOperation / 1e6, count, peak);
  return 0;
}
