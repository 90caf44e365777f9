#pragma once
// Every setting of the process, read once at start from the environment, here and nowhere else: each
// variable with its default and its check. Each part gets its settings typed; an empty variable counts as
// unset, and a value is used as given (no trimming).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "config.hpp"
#include "contact/settings.hpp"
#include "contact/telegram.hpp"

// The service's own settings, as opposed to the site's.
struct ServiceSettings {
  // SHUTDOWN_TIMEOUT, whole seconds: how long an orderly stop lets requests in flight finish.
  std::chrono::milliseconds shutdownGrace{10'000};
  // HSTS_MAX_AGE: the max-age every answer's Strict-Transport-Security gives; none, and no such header,
  // unless the site is reached over HTTPS.
  std::optional<std::uint64_t> hstsMaxAge;
  // LOG_LEVEL: the lowest level of the lines logged.
  base::LogLevel logLevel = base::LogLevel::Info;
  // ACCESS_LOG: where the access log goes: "stderr", a file path, or nowhere (empty).
  std::string accessLog;
  // ACCESS_LOG_ANONYMIZE=on: the log's addresses lose their last octet (IPv4) or last 80 bits (IPv6).
  bool anonymizeAccessLog = false;
  // METRICS_ADDRESS: where the metrics listener listens ("127.0.0.1:9464"); empty: no metrics.
  std::string metricsAddress;
};

// HTTPS: on when both files are given (the files themselves are checked when they are loaded).
struct TlsSettings {
  std::string certificateFile;  // TLS_CERT_FILE: PEM, the certificate followed by its chain
  std::string keyFile;          // TLS_KEY_FILE: PEM, its private key
  std::uint16_t port = 8443;    // HTTPS_PORT, on every interface as PORT
  bool enabled() const { return !certificateFile.empty(); }
};

// Automatic certificates: on when ACME_DIRECTORY is set and TLS_CERT_FILE is not.
struct AcmeSettings {
  std::string directoryUrl;  // ACME_DIRECTORY: the CA's ACME directory, an https address
  std::string email;         // ACME_EMAIL: the account's contact address, optional
  std::string caRootsFile;   // ACME_CA_ROOTS: PEM roots trusted for the directory besides the system's
  std::vector<std::string> domains;  // TLS_DOMAINS (default DOMAIN): the names the certificate is for
  std::string certDir;               // CERT_DIR, else $STATE_DIRECTORY, else ./certs
  bool enabled() const { return !directoryUrl.empty(); }
};

struct Settings {
  Config site;                         // the texts the pages show, and the listening address
  contact::ContactSettings contact;    // TRUSTED_PROXIES, COOLDOWN_STORE
  contact::TelegramSettings telegram;  // TELEGRAM_*, and the proxy variables for the chat call
  ServiceSettings service;  // SHUTDOWN_TIMEOUT, HSTS_MAX_AGE, LOG_LEVEL, ACCESS_LOG*, METRICS_ADDRESS
  TlsSettings tls;          // TLS_CERT_FILE, TLS_KEY_FILE, HTTPS_PORT
  AcmeSettings acme;        // ACME_*, TLS_DOMAINS, CERT_DIR
  // Values that are well-formed but plainly a slip (a chat half configured, a domain with a scheme): one line
  // each, for the start to log.
  std::vector<std::string> warnings;
};

// Gives the value of an environment variable, "" when it is unset.
using Environment = std::function<std::string(std::string_view name)>;

// The process's environment. Thread-safe as long as nothing changes the environment.
std::string processEnvironment(std::string_view name);

// The value of the environment variable `key` when it is set and not empty, else `defaultValue`.
// The value is used as it is: not trimmed, not checked.
std::string getEnv(std::string_view key, std::string_view defaultValue);

// Every setting from `environment`, each unset one taking its default. A malformed value gives an error that
// names the variable and quotes the value ("SHUTDOWN_TIMEOUT: \"10s\" is not a whole number of seconds from 0
// to 3600"), for the first malformed one.
std::expected<Settings, std::string> readSettings(const Environment& environment = processEnvironment);
