// The store server's health for Prometheus, served at /metrics: requests by route and
// outcome, their time, refused connections, and the catalogue's size and last import.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "store_database.h"

namespace varnok::store {

struct StoreMetricsOptions {
  // The store label of every series, matching the kiosks' Loja.
  std::string store;
  std::string version;
  // How old the last successful import may get before VarnokCatalogueStale fires.
  std::chrono::seconds catalogueMaxAge{std::chrono::hours(36)};
};

class StoreMetrics {
 public:
  explicit StoreMetrics(const StoreMetricsOptions& options);
  ~StoreMetrics();
  StoreMetrics(const StoreMetrics&) = delete;
  StoreMetrics& operator=(const StoreMetrics&) = delete;

  // One line of the request log, as the HTTP front writes it: the path ("-" for a
  // refused connection), the status (0: none sent), the outcome ("served", "refused
  // token: ...", "refused connection: ...", "failed: ...") and the time from the whole
  // request read to its answer. Called from the event loop's threads: a few counter
  // increments under no lock of ours.
  void observe(std::string_view path, int status, std::string_view outcome,
               std::chrono::steady_clock::duration took);

  // The text exposition of everything, with the catalogue's state as given.
  std::string render(const CatalogueState& catalogue);

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

// The route label of a path: the kiosk's two resources (with or without the kiosk's
// doubled slash), /metrics, or "other", so that a client's paths cannot grow the series
// without bound.
std::string_view routeOf(std::string_view path);

// The outcome and reason labels of a log outcome: ("served", ""), ("failed", ""), or
// ("refused", one of token, store, request, time, size, connection); anything else
// gives ("other", "").
std::pair<std::string_view, std::string_view> outcomeOf(std::string_view outcome);

}  // namespace varnok::store
