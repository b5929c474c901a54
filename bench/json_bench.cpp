// The JSON library against nlohmann::json and RapidJSON (DOM and Writer) on the same
// UTF-8 bytes, the documents (a) to (e) of json_documents.h (the last two parse only):
// parse (our side includes FromUtf8, as the kiosk reads a reply) and stringify (our
// Stringify alone, and with ToUtf8 as the server client sends a body). Rates are in bytes of the
// source document per second. The Products benchmark parses 1,000 to 100,000 products to show that
// parse time grows linearly with the size of the reply.
//
//   varnok-bench --benchmark_filter=Json
//
// This program runs every library under the kiosk's memory policy; bench/compare-json
// runs each in a process of its own under its own defaults, for the fair comparison.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json_documents.h"
#include "varnok/json.h"
#include "varnok/utf.h"

namespace {

using varnok::json::FromUtf8;
using varnok::json::TJsonArray;
using varnok::json::TJsonObject;
using varnok::json::TJsonValue;
using varnok::json::ToUtf8;

using varnok::bench::Products;

const std::string& Document(int which) {
  static const std::string documents[] = {
      varnok::bench::MakeDocument(0), varnok::bench::MakeDocument(1),
      varnok::bench::MakeDocument(2), varnok::bench::MakeDocument(3),
      varnok::bench::MakeDocument(4)};
  return documents[which];
}

void SetLabel(benchmark::State& state, int which) {
  state.SetLabel(varnok::bench::DocumentLabel(which));
}

void JsonParseVarnok(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = Document(which);
  for (auto _ : state) {
    TJsonValue root;
    root.Parse(FromUtf8(bytes));
    benchmark::DoNotOptimize(root.ValueType());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  SetLabel(state, which);
}

void JsonParseNlohmann(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = Document(which);
  for (auto _ : state) {
    nlohmann::json root = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(root.type());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  SetLabel(state, which);
}

void JsonParseRapidJson(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = Document(which);
  for (auto _ : state) {
    rapidjson::Document root;
    root.Parse(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(root.GetType());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  SetLabel(state, which);
}

void JsonStringifyVarnok(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = Document(which);
  TJsonValue root;
  root.Parse(FromUtf8(bytes));
  for (auto _ : state) {
    std::u16string text = root.Stringify();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  SetLabel(state, which);
}

// Stringify and the UTF-8 text that goes on the wire, as the server client sends it.
void JsonStringifyVarnokToUtf8(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = Document(which);
  TJsonValue root;
  root.Parse(FromUtf8(bytes));
  for (auto _ : state) {
    std::string text = ToUtf8(root.Stringify());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  SetLabel(state, which);
}

void JsonStringifyNlohmann(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = Document(which);
  const nlohmann::json root = nlohmann::json::parse(bytes);
  for (auto _ : state) {
    std::string text = root.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  SetLabel(state, which);
}

// RapidJSON's Writer from its DOM into a std::string, the UTF-8 text that would go on
// the wire.
void JsonStringifyRapidJson(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = Document(which);
  rapidjson::Document root;
  root.Parse(bytes.data(), bytes.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    root.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  SetLabel(state, which);
}

// Parse time over reply size: the fitted curve and its RMS show whether it is linear.
void JsonParseProducts(benchmark::State& state) {
  const std::string bytes = Products(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TJsonArray root;
    root.Parse(FromUtf8(bytes));
    benchmark::DoNotOptimize(root.Count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(JsonParseVarnok)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonParseNlohmann)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonParseRapidJson)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonStringifyVarnok)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonStringifyVarnokToUtf8)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonStringifyNlohmann)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonStringifyRapidJson)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
// The same with nlohmann::json, to tell the machine's own growth (caches, pages) from
// the library's.
void JsonParseProductsNlohmann(benchmark::State& state) {
  const std::string bytes = Products(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json root = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(root.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetComplexityN(state.range(0));
}

// 1,000 to 100,000 products, and the fitted curve.
void ProductCounts(benchmark::internal::Benchmark* run) {
  for (const int count : {1000, 3000, 10000, 30000, 100000}) run->Arg(count);
  run->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

BENCHMARK(JsonParseProductsNlohmann)->Apply(ProductCounts);
BENCHMARK(JsonParseProducts)->Apply(ProductCounts);

}  // namespace
