/*
 * Turns the HTTP front's request log lines into Prometheus series and renders them as text.
 * observe maps a path and an outcome onto fixed label values through routeOf and outcomeOf. It
 * then increments a counter and, for requests read whole, records a latency in a histogram. render
 * copies the catalogue state it is given into gauges, then serializes the registry. All families
 * live in one Families object, and each carries the store label.
 */
#include "store_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <utility>

namespace varnok::store {
namespace {

// Seconds from a request read to its answer: a lookup takes well under a millisecond,
// a check record waits for an import's batch at most.
const prometheus::Histogram::BucketBoundaries kLatencyBounds{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

// The only reasons a refusal can carry as a label. Any other word after "refused " falls to
// ("other", ""), which keeps the label set bounded.
constexpr std::array<std::string_view, 6> kRefusalReasons{"token", "store", "request",
                                                          "time",  "size",  "connection"};

}  // namespace

std::string_view routeOf(std::string_view path) {
  // Only one leading slash is dropped, so "//metrics" counts as "/metrics" but "///metrics" is
  // "other". Query strings are not stripped either, so "/metrics?x" is "other" as well.
  if (path.starts_with("//")) path.remove_prefix(1);
  for (const std::string_view route :
       {"/app/buscaProduto", "/app/salvarProdutoCheck", "/metrics"}) {
    // Returns the literal rather than path, so the view stays valid after the caller's buffer is
    // gone.
    if (path == route) return route;
  }
  return "other";
}

std::pair<std::string_view, std::string_view> outcomeOf(std::string_view outcome) {
  if (outcome == "served") return {"served", ""};
  // A prefix test, so "failed" and "failed: disk full" both map to failed.
  if (outcome.starts_with("failed")) return {"failed", ""};
  constexpr std::string_view kRefused = "refused ";
  if (outcome.starts_with(kRefused)) {
    const std::string_view rest = outcome.substr(kRefused.size());
    // The word ends at the first colon, or at the end when there is none. "refused token: none
    // sent" gives "token", and so does "refused token" alone, since find returns npos.
    const std::string_view word = rest.substr(0, rest.find(':'));
    for (const std::string_view reason : kRefusalReasons) {
      if (word == reason) return {"refused", reason};
    }
  }
  return {"other", ""};
}

// Members are built in declaration order. So store and registry exist before the initializers use
// them to register each family. The registry owns the families, and the references stay valid as
// long as it lives.
struct StoreMetrics::Families {
  explicit Families(const StoreMetricsOptions& options)
      : store({{"store", options.store}}),
        info(prometheus::BuildGauge()
                 .Name("varnok_store_info")
                 .Help("The store server's version and store.")
                 .Labels(store)
                 .Register(registry)),
        requests(prometheus::BuildCounter()
                     .Name("varnok_store_requests_total")
                     .Help("Requests answered or refused, by route, outcome (served, refused, "
                           "failed) and the reason of a refusal.")
                     .Labels(store)
                     .Register(registry)),
        latency(prometheus::BuildHistogram()
                    .Name("varnok_store_request_duration_seconds")
                    .Help("Time from a request read whole to its answer, by route.")
                    .Labels(store)
                    .Register(registry)),
        connectionsRefused(prometheus::BuildCounter()
                               .Name("varnok_store_connections_refused_total")
                               .Help("Connections closed at once, by reason: the server's or "
                                     "one address's cap on open connections.")
                               .Labels(store)
                               .Register(registry)),
        products(prometheus::BuildGauge()
                     .Name("varnok_store_catalogue_products")
                     .Help("Products in the catalogue.")
                     .Labels(store)
                     .Register(registry)),
        lastImport(prometheus::BuildGauge()
                       .Name("varnok_store_last_import_timestamp_seconds")
                       .Help("When the last catalogue import finished; 0 before the first.")
                       .Labels(store)
                       .Register(registry)),
        lastImportSuccess(prometheus::BuildGauge()
                              .Name("varnok_store_last_import_success")
                              .Help("1 when the last catalogue import read its file to the end.")
                              .Labels(store)
                              .Register(registry)),
        lastSuccessfulImport(
            prometheus::BuildGauge()
                .Name("varnok_store_last_successful_import_timestamp_seconds")
                .Help("When the last successful catalogue import finished; 0 before the first.")
                .Labels(store)
                .Register(registry)),
        maxAge(prometheus::BuildGauge()
                   .Name("varnok_store_catalogue_max_age_seconds")
                   .Help("How old the store lets its last successful import get.")
                   .Labels(store)
                   .Register(registry)) {
    // A constant 1 that carries the version as a label.
    info.Add({{"version", options.version}}).Set(1);
    // The default of 36 hours is exported as 129600.
    maxAge.Add({}).Set(static_cast<double>(options.catalogueMaxAge.count()));
    // Present from the start, so that a rate is defined before the first refusal.
    for (const char* reason : {"server_limit", "address_limit"}) {
      // Add without Increment creates the series at 0.
      connectionsRefused.Add({{"reason", reason}});
    }
  }

  prometheus::Labels store;
  prometheus::Registry registry;
  prometheus::Family<prometheus::Gauge>& info;
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& latency;
  prometheus::Family<prometheus::Counter>& connectionsRefused;
  prometheus::Family<prometheus::Gauge>& products;
  prometheus::Family<prometheus::Gauge>& lastImport;
  prometheus::Family<prometheus::Gauge>& lastImportSuccess;
  prometheus::Family<prometheus::Gauge>& lastSuccessfulImport;
  prometheus::Family<prometheus::Gauge>& maxAge;
};

StoreMetrics::StoreMetrics(const StoreMetricsOptions& options)
    : families_(std::make_unique<Families>(options)) {}

StoreMetrics::~StoreMetrics() = default;

void StoreMetrics::observe(std::string_view path, int status, std::string_view outcome,
                           std::chrono::steady_clock::duration took) {
  const auto [result, reason] = outcomeOf(outcome);
  // Connection refusals go only to their own counter, never to the requests counter or the
  // histogram. The address_limit label rests solely on the text "from this address".
  if (reason == "connection") {
    // "refused connection: N connections open from this address" or "... the most
    // there may be".
    const bool perAddress = outcome.find("from this address") != std::string_view::npos;
    families_->connectionsRefused.Add({{"reason", perAddress ? "address_limit" : "server_limit"}})
        .Increment();
    return;
  }
  const std::string route(routeOf(path));
  families_->requests
      .Add({{"route", route}, {"outcome", std::string(result)}, {"reason", std::string(reason)}})
      .Increment();
  // Only requests read whole have a time: one refused on the way in has none.
  if (status != 0 && took != std::chrono::steady_clock::duration{}) {
    // Add with the same labels returns the existing histogram, and kLatencyBounds counts only when
    // a series is first made. A duration of 750 microseconds is observed as 0.00075.
    families_->latency.Add({{"route", route}}, kLatencyBounds)
        .Observe(std::chrono::duration<double>(took).count());
  }
}

// Called once per scrape. The gauges keep whatever values this call last set.
std::string StoreMetrics::render(const CatalogueState& catalogue) {
  Families& f = *families_;
  f.products.Add({}).Set(static_cast<double>(catalogue.products));
  f.lastImport.Add({}).Set(catalogue.lastImport ? catalogue.lastImport->finishedAt : 0);
  // Reflects only the newest import. After a failed import it reads 0 even if an earlier one
  // succeeded, and that earlier import's time stays in lastSuccessfulImport.
  f.lastImportSuccess.Add({}).Set(catalogue.lastImport && catalogue.lastImport->succeeded ? 1 : 0);
  f.lastSuccessfulImport.Add({}).Set(catalogue.lastSuccessfulImport.value_or(0));
  return prometheus::TextSerializer().Serialize(f.registry.Collect());
}

}  // namespace varnok::store
