/*
 * Puts together the whole metrics scrape and serves it at /metrics. scrape() takes the shell's
 * numbers and the time once, then passes one MetricsText through the request metrics, the server,
 * the access log if there is one, the contact form and the owner alerts, and ends with families
 * about reloads, the process and the build. Server and contact counters come from free functions,
 * while the other sources are held by reference or pointer and must outlive both SiteMetrics and
 * the router.
 */
#include "observe/site_metrics.hpp"

#include "contact/contact_counts.hpp"
#include "web/http/head_error.hpp"
#include "web/server/client_errors.hpp"
#include "web/server/server_counters.hpp"

#ifndef SITE_VERSION
// Used when the build doesn't define the macro. A definition has to be a string literal, as
// buildVersion() returns a view of it.
#define SITE_VERSION "unknown"
#endif
#ifndef SITE_COMMIT
#define SITE_COMMIT "unknown"
#endif

namespace observe {

namespace {

double unixSeconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// Relaxed order is enough because each counter is reported by itself and no other data is read on
// the strength of its value.
std::uint64_t load(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

void writeServer(MetricsText& out, const ShellNumbers& shell) {
  out.family("tarnwickholt_http_connections_open", "gauge", "Client connections open now.");
  // The braces give the sample an exact 64-bit type, which selects the integer overload, and
  // refuse a narrowing conversion.
  out.sample("tarnwickholt_http_connections_open", {}, std::uint64_t{shell.openConnections});
  out.family("tarnwickholt_http_connections", "gauge",
             "Client connections open now, by state: waiting for a request, serving one, or in the TLS "
             "handshake.");
  // Refers into the caller's snapshot, so the three states below come from the same call to the
  // shell as the total above.
  const web::ConnectionStates& states = shell.connectionStates;
  out.sample("tarnwickholt_http_connections", {{"state", "idle"}}, std::uint64_t{states.idle});
  out.sample("tarnwickholt_http_connections", {{"state", "active"}}, std::uint64_t{states.active});
  out.sample("tarnwickholt_http_connections", {{"state", "tls_handshaking"}},
             std::uint64_t{states.tlsHandshaking});
  out.family("tarnwickholt_http_refused_heads_total", "counter",
             "Request heads refused, by the error's name.");
  // Casting the index relies on the error values running from 0 without gaps up to
  // kHeadErrorCount. A sample is written for each error even at zero, so a series exists before
  // its first refusal.
  for (std::size_t i = 0; i < web::kHeadErrorCount; ++i) {
    auto error = static_cast<web::HeadError>(i);
    out.sample("tarnwickholt_http_refused_heads_total", {{"error", web::headErrorName(error)}},
               web::clientErrors().total(error));
  }
  const web::ServerCounters& counters = web::serverCounters();
  out.family("tarnwickholt_http_body_budget_refusals_total", "counter",
             "Request bodies answered 503: the memory all bodies share was full.");
  out.sample("tarnwickholt_http_body_budget_refusals_total", {}, load(counters.bodyBudgetRefusals));
  out.family("tarnwickholt_http_shed_connections_total", "counter",
             "Connections cut off to make room near the descriptor limit.");
  out.sample("tarnwickholt_http_shed_connections_total", {}, load(counters.sheds));
}

void writeContact(MetricsText& out, const ShellNumbers& shell) {
  const contact::ContactCounts& counts = contact::contactCounts();
  out.family("tarnwickholt_contact_submissions_total", "counter", "Contact form submissions, by outcome.");
  // Like the head errors, this needs outcome values without gaps from 0, and it writes outcomes
  // that have not happened yet as zero.
  for (std::size_t i = 0; i < contact::kOutcomeCount; ++i) {
    auto outcome = static_cast<contact::Outcome>(i);
    out.sample("tarnwickholt_contact_submissions_total", {{"outcome", contact::outcomeName(outcome)}},
               counts.submissions(outcome));
  }
  out.family("tarnwickholt_contact_chat_calls_total", "counter", "Calls to the chat, by result.");
  // The flag picks the counter: true for calls that arrived, false for those that failed. Both
  // share one family, so a query can add them up or take their ratio.
  out.sample("tarnwickholt_contact_chat_calls_total", {{"result", "arrived"}}, counts.chatCalls(true));
  out.sample("tarnwickholt_contact_chat_calls_total", {{"result", "failed"}}, counts.chatCalls(false));
  out.family("tarnwickholt_contact_chat_call_duration_seconds", "histogram",
             "How long calls to the chat took.");
  // With no labels of its own, each bucket line carries only "le".
  out.histogram("tarnwickholt_contact_chat_call_duration_seconds", {}, counts.chatDuration());
  out.family("tarnwickholt_contact_message_parts", "histogram", "Chat messages a submission was sent as.");
  out.histogram("tarnwickholt_contact_message_parts", {}, counts.messageParts());
  out.family("tarnwickholt_contact_cooldown_entries", "gauge",
             "Clients in the process's own cooldown table.");
  // This number comes from the shell's snapshot, unlike the rest of this function, which reads the
  // contact counters.
  out.sample("tarnwickholt_contact_cooldown_entries", {}, std::uint64_t{shell.cooldownEntries});
  out.family("tarnwickholt_cooldown_store_fallbacks_total", "counter",
             "Times the shared cooldown store could not be reached and the process's own table took over.");
  out.sample("tarnwickholt_cooldown_store_fallbacks_total", {}, counts.storeFallbacks());
}

}  // namespace

// The view points at a string literal, so it stays valid for the life of the process.
std::string_view buildVersion() noexcept { return SITE_VERSION; }
std::string_view buildCommit() noexcept { return SITE_COMMIT; }

std::string SiteMetrics::scrape() const {
  // Calling an empty std::function would throw, so without a callback the shell's numbers are
  // reported as zeros.
  ShellNumbers shell = shell_ ? shell_() : ShellNumbers{};
  auto now = std::chrono::system_clock::now();
  MetricsText out;
  requests_.write(out);
  writeServer(out, shell);
  // Without an access log both families are absent rather than zero, so "no log" can be told from
  // "nothing logged".
  if (accessLog_ != nullptr) {
    out.family("tarnwickholt_access_log_lines_total", "counter",
               "Access log lines handed to the log's destination.");
    out.sample("tarnwickholt_access_log_lines_total", {}, accessLog_->written());
    out.family("tarnwickholt_access_log_dropped_lines_total", "counter",
               "Access log lines dropped because a worker's buffer was full.");
    out.sample("tarnwickholt_access_log_dropped_lines_total", {}, accessLog_->dropped());
  }
  writeContact(out, shell);
  // Takes the single `now` from above, so the alert gauges in one scrape are judged at the same
  // instant.
  alerts_.write(out, now);
  out.family("tarnwickholt_template_reloads_total", "counter", "Template reloads (SIGHUP), by result.");
  out.sample("tarnwickholt_template_reloads_total", {{"result", "ok"}}, shell.reloadsOk);
  out.sample("tarnwickholt_template_reloads_total", {{"result", "failed"}}, shell.reloadsFailed);
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, unixSeconds(started_));
  out.family("tarnwickholt_build_info", "gauge", "The version and commit the server was built from.");
  // The value is a constant 1; the information is in the labels, which a query can join to other
  // series.
  out.sample("tarnwickholt_build_info", {{"version", buildVersion()}, {"commit", buildCommit()}},
             std::uint64_t{1});
  // Moves the text out instead of copying it, so nothing may be appended to `out` after this.
  return out.take();
}

web::Router metricsRoutes(const SiteMetrics& metrics) {
  web::Router router;
  // The handler keeps a reference to `metrics` and builds a new scrape for each GET, so the work
  // is done at request time and nothing is kept between requests.
  router.handle("/metrics", web::Handler::Immediate([&metrics](web::Request& request) {
                  if (request.method != "GET") {
                    web::Response refused = web::Response::plainError(405);
                    // HTTP requires a 405 to list the methods the resource does allow.
                    refused.headers.set("Allow", "GET");
                    return refused;
                  }
                  web::Response r;
                  r.headers.set("Content-Type", std::string(kMetricsContentType));
                  // A stored answer would show old counters as if they were current, so caches are
                  // told not to keep it.
                  r.headers.set("Cache-Control", "no-store");
                  r.body = metrics.scrape();
                  return r;
                }));
  return router;
}

}  // namespace observe
