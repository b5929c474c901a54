// What fitting a product's name into its row costs, for the longest names: the whole
// decision (design size, two lines, the largest size that fits, or the floor and "…")
// for one text in the row of the name line at each screen size the kiosk meets.
//
//   varnok-bench --benchmark_filter=Fit
//
// Arguments: the name's length in characters, then the screen's width and height.
#include <benchmark/benchmark.h>

#include <QString>
#include <utility>

#include "varnok/fitting_label.h"
#include "varnok/look.h"

namespace {

// A catalogue-like name of the given length, words of a few letters with blanks.
QString nameOfLength(int length) {
  const QString words = QStringLiteral(
      "Sabão em Pó Lavagem Perfeita Multiação com Amaciante Flores do Campo 1,6kg Caixa ");
  QString name;
  while (name.size() < length) {
    name += words;
  }
  return name.left(length);
}

void BM_FitName(benchmark::State& state) {
  const QString name = nameOfLength(static_cast<int>(state.range(0)));
  const int width = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  // The name's row: the whole width, 0.3 of the data area below the 97-pixel banner.
  const QSize row(width, static_cast<int>((height - 97) * 0.3));
  const QFont design = varnok::tahomaFont(75, false);
  for (auto _ : state) {
    varnok::FittedText fitted = varnok::fitText(name, design, row, 2);
    benchmark::DoNotOptimize(fitted);
  }
  state.SetLabel(varnok::fitText(name, design, row, 2).elided ? "elided" : "whole");
}

void screens(benchmark::internal::Benchmark* benchmark) {
  for (const int length : {60, 199, 5000}) {
    for (const auto& [width, height] :
         {std::pair{800, 600}, {1024, 768}, {1920, 1080}, {1080, 1920}, {3840, 2160}}) {
      benchmark->Args({length, width, height});
    }
  }
}

}  // namespace

BENCHMARK(BM_FitName)->Apply(screens)->Unit(benchmark::kMicrosecond);
