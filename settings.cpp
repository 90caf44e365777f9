/*
 * Turns environment variables into one typed Settings: readSettings goes through them group by
 * group, gives the raw texts to small readers, and returns at the first malformed one. The readers
 * share no state and see the environment only through the function they are handed. Values that
 * parse but look like a slip add a line to the warnings and don't stop the reading. The site's
 * texts must be read first, since DOMAIN is the default for the certificate's names and PORT is
 * compared with the metrics port.
 */
#include "settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/ascii.hpp"
#include "net/http_url.hpp"
#include "net/redis_url.hpp"
#include "web/client/trusted_proxies.hpp"
#include "web/server/listen_address.hpp"

namespace {

// One text of the site's record: its variable and its default.
struct SiteText {
  std::string_view variable;
  std::string_view defaultValue;
  // A pointer to member, so that one loop in readSettings can fill a different field of the Config
  // for each row.
  std::string Config::*field;
};

// In the order of the record. The two Telegram fields of the Config are not here: the chat's settings go to
// the notifier alone, so that no page can show the token.
const SiteText kSiteTexts[] = {
    {"COMPANY_NAME", "Tarnwickholt IT", &Config::CompanyName},
    {"KVK", "12345678", &Config::KVK},
    {"EMAIL", "info@tarnwickholt.nl", &Config::Email},
    {"PHONE", "+31 6 12345678", &Config::Phone},
    {"STREET", "Dorpsstraat 12", &Config::Street},
    {"POSTAL_CODE", "7411 AB", &Config::PostalCode},
    {"VILLAGE", "Deventer", &Config::Village},
    {"DOMAIN", "tarnwickholt.nl", &Config::Domain},
    {"PORT", "8080", &Config::Port},  // then prefixed with ":"
    {"ABOUT_NAME", "Jan de Vries", &Config::AboutName},
    {"BIRTH_DATE", "1984-06-15", &Config::BirthDate},
    {"SON_BIRTH_DATE", "2014-02-28", &Config::SonBirthDate},
    {"BTW_ID", "", &Config::BTWID},
};

constexpr std::string_view kDefaultTelegramApiUrl = "https://api.telegram.org";
// An hour is longer than any request this site serves; systemd's stop time-out must exceed the value.
constexpr long kMaxShutdownSeconds = 3600;
constexpr std::chrono::seconds kDefaultShutdownGrace{10};
// More digits than any sensible age in seconds (ten digits are over three centuries).
constexpr std::size_t kMaxHstsDigits = 10;

constexpr std::uint16_t kDefaultHttpsPort = 8443;

// The one place for the rule that an empty variable counts as unset. Only the empty string gives
// way to the default: a single space is kept as the value.
std::string valueOr(std::string value, std::string_view defaultValue) {
  return value.empty() ? std::string(defaultValue) : value;
}

// Gives every reader the same form of error, "VARIABLE: why". The result converts to any
// std::expected with a string error, so readers with different value types can return it directly.
std::unexpected<std::string> malformed(std::string_view variable, std::string_view why) {
  return std::unexpected(std::string(variable) + ": " + std::string(why));
}

// The standard proxy variables, upper case first (an empty one counts as unset), as curl and most tools
// read them.
net::ProxySettings readProxies(const Environment& environment) {
  // The lower-case value serves as the default of the upper-case one: HTTPS_PROXY=a with
  // https_proxy=b gives a, an empty HTTPS_PROXY gives b, and with both empty the result is empty.
  auto firstSet = [&](std::string_view upper, std::string_view lower) {
    return valueOr(environment(upper), environment(lower));
  };
  // The values go in by position, so their order must stay that of net::ProxySettings.
  return {firstSet("HTTPS_PROXY", "https_proxy"), firstSet("HTTP_PROXY", "http_proxy"),
          firstSet("NO_PROXY", "no_proxy")};
}

std::expected<std::chrono::milliseconds, std::string> readShutdownGrace(const std::string& text) {
  if (text.empty()) return kDefaultShutdownGrace;
  long seconds = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be the number: "10s" leaves end at the "s" and is refused, as are a
  // leading blank or plus sign, which from_chars doesn't take. Of whole numbers, 0 and 3600 pass
  // and 3601 doesn't; one too large for a long comes back as an error code.
  if (error != std::errc() || end != text.data() + text.size() || seconds < 0 ||
      seconds > kMaxShutdownSeconds)
    return malformed("SHUTDOWN_TIMEOUT", "\"" + text + "\" is not a whole number of seconds from 0 to " +
                                             std::to_string(kMaxShutdownSeconds));
  return std::chrono::seconds(seconds);
}

// Two layers with different meanings: the expected fails on malformed text, the optional inside it
// is empty when the variable is unset. "0" gives the value 0, which stays distinct from unset.
std::expected<std::optional<std::uint64_t>, std::string> readHstsMaxAge(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The limit counts characters, leading zeros included, so eleven digits are refused whatever
  // their value. A minus sign fails too, as the type is unsigned.
  if (text.size() > kMaxHstsDigits || error != std::errc() || end != text.data() + text.size())
    return malformed("HSTS_MAX_AGE", "\"" + text + "\" is not a number of seconds");
  return seconds;
}

std::expected<std::uint16_t, std::string> readHttpsPort(const std::string& text) {
  if (text.empty()) return kDefaultHttpsPort;
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return malformed("HTTPS_PORT", "\"" + text + "\" is not a port number from 1 to 65535");
  // The range check above makes this cast lossless: 65535 passes, while 65536, which would become
  // 0 here, has been refused.
  return static_cast<std::uint16_t>(port);
}

// Both files or neither: one alone is a set-up left half done, not plain HTTP.
std::expected<TlsSettings, std::string> readTls(std::string certificateFile, std::string keyFile,
                                                const std::string& port) {
  // True when exactly one of the two is empty; the message then names the missing one. With both
  // empty the result is a TlsSettings whose enabled() is false.
  if (certificateFile.empty() != keyFile.empty())
    return certificateFile.empty()
               ? malformed("TLS_CERT_FILE", "not set, but TLS_KEY_FILE is: HTTPS needs both")
               : malformed("TLS_KEY_FILE", "not set, but TLS_CERT_FILE is: HTTPS needs both");
  // Checked even when no certificate files are given, so a malformed HTTPS_PORT is an error with
  // HTTPS off too.
  auto httpsPort = readHttpsPort(port);
  if (!httpsPort) return std::unexpected(httpsPort.error());
  return TlsSettings{std::move(certificateFile), std::move(keyFile), *httpsPort};
}

// A name a certificate can be ordered for by HTTP or TLS challenges: a DNS name of letters, digits and
// hyphens (no wildcard, which only DNS challenges can prove), at most 253 characters.
bool isCertificateName(std::string_view name) {
  constexpr std::size_t kMaxNameLength = 253;  // the longest DNS name
  constexpr std::size_t kMaxLabelLength = 63;  // the longest label of one
  constexpr base::ascii::ByteSet kNameBytes = base::ascii::alphanumericAnd("-");
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // The length of the label being read, set back to 0 at each dot.
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      // The test for an empty label comes first, so a name that starts with a dot returns before
      // name[i - 1] could reach below index 0.
      if (label == 0 || name[i - 1] == '-') return false;  // empty label, or one ending in a hyphen
      label = 0;
    } else if (kNameBytes[static_cast<unsigned char>(c)]) {
      // A hyphen can't start a label. The count goes up before it is compared, so the 63rd
      // character passes and the 64th is refused.
      if ((c == '-' && label == 0) || ++label > kMaxLabelLength) return false;
    } else {
      return false;
    }
  }
  // The loop judges a label only at the dot after it, so the last one is judged here:
  // "example.nl." ends with label at 0 and "example.n-" with a hyphen, and both are refused.
  return label > 0 && name.back() != '-';
}

std::expected<AcmeSettings, std::string> readAcme(const Environment& environment, const Config& site) {
  auto read = [&](std::string_view variable, std::string_view defaultValue = "") {
    return valueOr(environment(variable), defaultValue);
  };
  AcmeSettings acme;
  // enabled() looks at this field alone, so it must be filled before the tests of enabled()
  // further down.
  acme.directoryUrl = read("ACME_DIRECTORY");
  if (!acme.directoryUrl.empty() && !acme.directoryUrl.starts_with("https://"))
    return malformed("ACME_DIRECTORY", "\"" + acme.directoryUrl + "\" is not an https address");
  acme.email = read("ACME_EMAIL");
  if (!acme.email.empty() && (acme.email.find('@') == std::string::npos ||
                              acme.email.find_first_of(" ,\r\n\t") != std::string::npos))
    return malformed("ACME_EMAIL", "\"" + acme.email + "\" is not one e-mail address");
  acme.caRootsFile = read("ACME_CA_ROOTS");
  // The names matter only to an order: without one, DOMAIN is free to be what the pages need.
  std::string domains = read("TLS_DOMAINS", site.Domain);
  // An empty list keeps the loop below from running, so TLS_DOMAINS isn't checked at all while
  // ACME_DIRECTORY is unset.
  if (!acme.enabled()) domains.clear();
  for (std::size_t start = 0; !domains.empty() && start <= domains.size();) {
    // Without a further comma find gives npos, which min brings down to the end of the text; start
    // then moves past the size and the loop ends.
    std::size_t comma = std::min(domains.find(',', start), domains.size());
    std::string name =
        base::ascii::lower(base::ascii::trimOws(std::string_view(domains).substr(start, comma - start)));
    if (!name.empty()) {
      if (!isCertificateName(name))
        return malformed("TLS_DOMAINS",
                         "\"" + name + "\" is not a host name a certificate can be ordered for");
      if (std::find(acme.domains.begin(), acme.domains.end(), name) == acme.domains.end())
        acme.domains.push_back(std::move(name));
    }
    start = comma + 1;
  }
  std::string stateDirectory = read("STATE_DIRECTORY");
  // systemd gives one path per StateDirectory= entry, separated by colons: ours is the first.
  stateDirectory = stateDirectory.substr(0, stateDirectory.find(':'));
  acme.certDir = read("CERT_DIR", stateDirectory.empty() ? std::string("./certs") : stateDirectory);
  // A list such as "," gets here: it isn't empty, so DOMAIN doesn't stand in for it, yet it leaves
  // no name.
  if (acme.enabled() && acme.domains.empty())
    return malformed("TLS_DOMAINS", "names no host, and DOMAIN gives none: the certificate needs a name");
  return acme;
}

std::expected<unsigned, std::string> readIpv6Prefix(const std::string& text) {
  if (text.empty()) return contact::kDefaultCooldownIpv6Prefix;
  unsigned bits = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits);
  // Only the bare number is taken: "/64" with its slash is refused. The bounds belong to the
  // contact code, and the message is built from the same constants, so the two can't drift apart.
  if (error != std::errc() || end != text.data() + text.size() || bits < contact::kMinCooldownIpv6Prefix ||
      bits > contact::kMaxCooldownIpv6Prefix)
    return malformed("COOLDOWN_IPV6_PREFIX", "\"" + text + "\" is not a prefix length from " +
                                                 std::to_string(contact::kMinCooldownIpv6Prefix) + " to " +
                                                 std::to_string(contact::kMaxCooldownIpv6Prefix));
  return bits;
}

// The contact form's conditions that lose every message: each one line, in the words the operator looks for.
void warnAboutChat(const contact::TelegramSettings& telegram, std::vector<std::string>& warnings) {
  constexpr std::string_view kNotSent = ", submissions are accepted and not sent";
  if (telegram.botToken.empty() && telegram.chatId.empty()) {
    warnings.push_back("contact form: no chat configured" + std::string(kNotSent));
  } else if (telegram.botToken.empty() || telegram.chatId.empty()) {
    // Exactly one of the two is empty in this branch, so testing the token is enough to name the
    // missing one.
    std::string_view missing = telegram.botToken.empty() ? "TELEGRAM_BOT_TOKEN" : "TELEGRAM_CHAT_ID";
    warnings.push_back("contact form: no chat configured (" + std::string(missing) + " is not set)" +
                       std::string(kNotSent));
  } else if (!contact::isAddressSafeToken(telegram.botToken)) {
    // The token is a secret and the warnings are meant for the log, so the text names the variable
    // without quoting its value.
    warnings.push_back(
        "contact form: TELEGRAM_BOT_TOKEN holds a character that can't go into a request address (such as a "
        "space, \"/\", \"?\" or a line break), every submission will fail to send");
  }
}

// DOMAIN is the bare host name the sitemap and the canonical addresses put after "https://".
void warnAboutDomain(std::string_view domain, std::vector<std::string>& warnings) {
  if (domain.find("://") != std::string_view::npos || domain.find('/') != std::string_view::npos ||
      domain.find(':') != std::string_view::npos)
    warnings.push_back("DOMAIN: \"" + std::string(domain) +
                       "\" holds a scheme, a slash or a port; give the bare host name, such as example.nl");
}

void warnAboutProxies(std::string_view list, const web::TrustedProxies& proxies,
                      std::vector<std::string>& warnings) {
  // Two opposite slips, at most one of them reported: a list that trusts everyone, and one that
  // trusts no one without saying so. The word none, with or without blanks around it, is the way
  // to ask for the second without a warning.
  if (proxies.trustsAnyAddress())
    warnings.push_back("TRUSTED_PROXIES: \"" + std::string(list) +
                       "\" trusts every address, so any visitor can name its own address and escape the "
                       "contact form's cooldown");
  else if (proxies.empty() && base::ascii::trimOws(list) != "none")
    warnings.push_back("TRUSTED_PROXIES: \"" + std::string(list) +
                       "\" holds no address, so no proxy is trusted; write none if that is meant");
}

}  // namespace

std::string processEnvironment(std::string_view name) {
  // getenv needs a terminated string, which a string_view doesn't promise, hence the copy of the
  // name. It gives null for an unset variable, and a std::string can't be built from null.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

// Looks only at the process's environment, whereas readSettings asks whichever one it was given.
std::string getEnv(std::string_view key, std::string_view defaultValue) {
  return valueOr(processEnvironment(key), defaultValue);
}

// Each step fills its part of the result or returns an error, and an error drops everything
// gathered so far, the warnings included.
std::expected<Settings, std::string> readSettings(const Environment& environment) {
  auto read = [&](std::string_view variable, std::string_view defaultValue = "") {
    return valueOr(environment(variable), defaultValue);
  };
  Settings settings;

  // text.field binds before the pointer-to-member operator, so this assigns to the field of
  // settings.site that the row points at.
  for (const SiteText& text : kSiteTexts) settings.site.*text.field = read(text.variable, text.defaultValue);
  // Done after the loop so that a given port and the default are treated alike: "8080" becomes
  // ":8080", an address without a host, the form that parseListenAddress gets further down.
  settings.site.Port = ":" + settings.site.Port;
  warnAboutDomain(settings.site.Domain, settings.warnings);

  std::string proxyList = read("TRUSTED_PROXIES", web::kDefaultTrustedProxies);
  auto trustedProxies = web::parseTrustedProxies(proxyList);
  if (!trustedProxies) return malformed("TRUSTED_PROXIES", trustedProxies.error());
  // Must come before the move below, which takes the contents out of trustedProxies.
  warnAboutProxies(proxyList, *trustedProxies, settings.warnings);
  settings.contact.trustedProxies = std::move(*trustedProxies);

  if (std::string header = read("CLIENT_ADDRESS_HEADER"); !header.empty()) {
    auto parsed = web::parseClientAddressHeader(header);
    if (!parsed) return malformed("CLIENT_ADDRESS_HEADER", parsed.error());
    settings.contact.clientAddressHeader = *parsed;
  }
  auto ipv6Prefix = readIpv6Prefix(read("COOLDOWN_IPV6_PREFIX"));
  if (!ipv6Prefix) return std::unexpected(ipv6Prefix.error());
  settings.contact.cooldownIpv6Prefix = *ipv6Prefix;

  settings.telegram.apiUrl = read("TELEGRAM_API_URL", kDefaultTelegramApiUrl);
  // The parse serves only as a check; the setting keeps the text itself.
  if (!net::parseHttpUrl(settings.telegram.apiUrl))
    return malformed("TELEGRAM_API_URL",
                     "\"" + settings.telegram.apiUrl +
                         "\" is not an http or https address without user, query or fragment");
  settings.telegram.botToken = read("TELEGRAM_BOT_TOKEN");
  settings.telegram.chatId = read("TELEGRAM_CHAT_ID");
  settings.telegram.proxies = readProxies(environment);
  // Needs both the token and the chat id filled in, so it comes after them.
  warnAboutChat(settings.telegram, settings.warnings);

  // When unset, cooldownStore stays empty and the Server keeps the cooldown in its own submission
  // table. The text isn't quoted in the error here, since a Redis address can carry a password.
  if (std::string store = read("COOLDOWN_STORE"); !store.empty()) {
    auto address = net::parseRedisUrl(store);
    if (!address) return malformed("COOLDOWN_STORE", address.error());
    settings.contact.cooldownStore = std::move(*address);
  }

  auto hstsMaxAge = readHstsMaxAge(read("HSTS_MAX_AGE"));
  if (!hstsMaxAge) return std::unexpected(hstsMaxAge.error());
  // Takes off the outer layer only: what is assigned is still an optional, empty when the variable
  // is unset.
  settings.service.hstsMaxAge = *hstsMaxAge;

  auto shutdownGrace = readShutdownGrace(read("SHUTDOWN_TIMEOUT"));
  if (!shutdownGrace) return std::unexpected(shutdownGrace.error());
  settings.service.shutdownGrace = *shutdownGrace;

  if (std::string level = read("LOG_LEVEL"); !level.empty()) {
    auto parsed = base::parseLogLevel(level);
    if (!parsed) return malformed("LOG_LEVEL", "\"" + level + "\" is not one of debug, info, warn, error");
    settings.service.logLevel = *parsed;
  }

  settings.service.accessLog = read("ACCESS_LOG");
  // Only the exact words count: "On", "1" or "true" is an error, so a near miss can't leave full
  // addresses in the log unnoticed.
  if (std::string anonymize = read("ACCESS_LOG_ANONYMIZE", "off"); anonymize == "on") {
    settings.service.anonymizeAccessLog = true;
  } else if (anonymize != "off") {
    return malformed("ACCESS_LOG_ANONYMIZE", "\"" + anonymize + "\" is neither on nor off");
  }

  if (std::string metrics = read("METRICS_ADDRESS"); !metrics.empty()) {
    auto address = web::parseListenAddress(metrics);
    if (!address) return malformed("METRICS_ADDRESS", "\"" + metrics + "\" is not host:port");
    // The metrics tell more than visitors should see: never on the site's own port.
    auto site = web::parseListenAddress(settings.site.Port);
    if (address->port == 0 || (site && site->port == address->port))
      return malformed("METRICS_ADDRESS", "\"" + metrics + "\" must name a port of its own, not PORT's");
    settings.service.metricsAddress = std::move(metrics);
  }

  auto tls = readTls(read("TLS_CERT_FILE"), read("TLS_KEY_FILE"), read("HTTPS_PORT"));
  if (!tls) return std::unexpected(tls.error());
  settings.tls = std::move(*tls);

  auto acme = readAcme(environment, settings.site);
  if (!acme) return std::unexpected(acme.error());
  // readAcme has already run in full, so malformed ACME settings are errors even when the
  // certificate files win here.
  if (acme->enabled() && settings.tls.enabled()) {
    settings.warnings.push_back(
        "ACME_DIRECTORY is set, but TLS_CERT_FILE is too: the files are used and no "
        "certificate is ordered");
    // Emptying the address is what switches ordering off, because enabled() tests nothing else;
    // the other ACME fields keep their values.
    acme->directoryUrl.clear();
  }
  settings.acme = std::move(*acme);
  return settings;
}
