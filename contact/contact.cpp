#include "contact/contact.hpp"

#include <array>
#include <expected>
#include <functional>
#include <utility>
#include "contact/contact_counts.hpp"

#include "base/await_callback.hpp"
#include "base/logger.hpp"
#include "base/trim.hpp"
#include "contact/cross_site.hpp"
#include "contact/field_limits.hpp"
#include "web/client/client_ip.hpp"
#include "web/http/form.hpp"

namespace contact {
namespace {

constexpr std::array<std::string_view, 7> kFormFields = {"name",    "email",   "phone",       "computer",
                                                         "service", "message", kHoneypotField};

std::string trimmedField(const web::FormValues& values, std::string_view name) {
  return std::string(base::trimSpace(values.first(name)));
}

// A client key reserved for this submission: given back on every way out, unless the outcome is handed on.
class Reservation {
 public:
  Reservation(CooldownStore& table, std::string key) : table_(&table), key_(std::move(key)) {}
  ~Reservation() {
    if (table_ != nullptr) table_->release(key_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Whoever takes the key records the outcome.
  std::string handOver() {
    table_ = nullptr;
    return std::move(key_);
  }

 private:
  CooldownStore* table_;
  std::string key_;
};

// The record as the page shows an outcome: an error keeps what the visitor typed, the thank-you clears it.
void showError(PageData& data, std::string_view errorText) { data.ErrorMessage = errorText; }
void showThankYou(PageData& data) {
  data.SuccessMessage = kThankYouText;
  data.FormData = ContactForm{};
}

}  // namespace

std::vector<PageData> contactPageSamples(const PageData& page, const ContactForm& form) {
  std::vector<PageData> samples{page};
  for (std::string_view text : kErrorTexts) {
    PageData& sample = samples.emplace_back(page);
    sample.FormData = form;
    showError(sample, text);
  }
  showThankYou(samples.emplace_back(page));
  return samples;
}

Contact::Contact(const pages::Pages& pages, pages::PageEntry page, ContactSettings settings,
                 CooldownStore& table, Notifier& notifier)
    : pages_(pages),
      page_(std::move(page)),
      settings_(std::move(settings)),
      table_(table),
      notifier_(notifier) {}

base::Task<web::Response> Contact::contactHandler(web::Request& request) const {
  PageData data = pages_.createPageData(page_.Title, page_.Key);
  if (request.method == "POST") co_return co_await handleContactForm(request, std::move(data));
  co_return pages_.renderTemplate(page_.Template, data);
}

base::Task<web::Response> Contact::handleContactForm(web::Request& request, PageData data) const {
  // A form on another site's page posting here: refused before anything is read or reserved.
  if (isCrossSiteSubmission(request)) {
    contactCounts().submitted(Outcome::CrossSite);
    co_return web::Response::text(403, kCrossSiteText);
  }
  std::string key =
      web::networkKey(web::getClientIP(request, settings_.trustedProxies, settings_.clientAddressHeader),
                      settings_.cooldownIpv6Prefix);
  // During a cooldown, or while another submission of this client is on its way, nothing of the request is
  // read, so even a malformed submission gets this answer.
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  base::Task<bool> reserving = table_.reserve(key);
  bool reserved = co_await reserving;
  if (!reserved) co_return answer(data, kCooldownText, Outcome::Cooldown);
  Reservation reservation(table_, std::move(key));

  std::expected<web::FormValues, std::string> values =
      co_await web::parseForm(request, kFormFields, kMaxContactBodyBytes);
  if (!values) {
    base::log("Error parsing form: " + values.error());
    co_return answer(data, kParseErrorText, Outcome::ParseError);
  }
  // Only a bot fills in the field people never see: it is told all went well, and nothing else happens.
  if (!base::trimSpace(values->first(kHoneypotField)).empty()) co_return thankYou(data, Outcome::Honeypot);

  data.FormData.Name = trimmedField(*values, "name");
  data.FormData.Email = trimmedField(*values, "email");
  data.FormData.Phone = trimmedField(*values, "phone");
  data.FormData.Computer = trimmedField(*values, "computer");
  data.FormData.Service = trimmedField(*values, "service");
  data.FormData.Message = trimmedField(*values, "message");
  // A value longer than the page lets anyone type came from no visitor of the page: refused like an
  // incomplete form, with what was typed shown again.
  if (std::optional<FieldLimit> over = firstFieldOverLimit(data.FormData)) {
    base::log("contact form: refused a submission whose " + std::string(over->field) + " is longer than " +
              std::to_string(over->characters) + " characters");
    co_return answer(data, kMissingFieldsText, Outcome::MissingFields);
  }
  if (data.FormData.Name.empty() || data.FormData.Email.empty() || data.FormData.Message.empty())
    co_return answer(data, kMissingFieldsText, Outcome::MissingFields);

  SendResult sent = co_await send(reservation.handOver(), data.FormData);
  if (!sent) {
    contactCounts().notReached(std::chrono::system_clock::now());
    co_return answer(data, kSendErrorText, Outcome::SendError);
  }
  contactCounts().reached(std::chrono::system_clock::now());
  co_return thankYou(data, Outcome::Thanks);
}

base::Task<SendResult> Contact::send(std::string key, ContactForm form) const {
  // The outcome is recorded when the send ends, on the notifier's thread, so that it stands even when the
  // visitor has gone (or the connection was cut off at a stop) by then.
  std::function<void(base::Report<SendResult>)> start = [this, key, form](base::Report<SendResult> report) {
    notifier_.send(form, [this, key, report](SendResult result) {
      if (result) {
        table_.recordSuccess(key);
      } else {
        table_.release(key);
      }
      report(std::move(result));
    });
  };
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  base::Task<SendResult> waiting = base::awaitCallback<SendResult>(std::move(start));
  SendResult result = co_await waiting;
  co_return result;
}

web::Handler::Waiting Contact::handler() const {
  return [this](web::Request& request) { return contactHandler(request); };
}

web::Response Contact::answer(PageData& data, std::string_view errorText, Outcome outcome) const {
  contactCounts().submitted(outcome);
  showError(data, errorText);
  return pages_.renderTemplate(page_.Template, data);
}

web::Response Contact::thankYou(PageData& data, Outcome outcome) const {
  contactCounts().submitted(outcome);
  showThankYou(data);
  return pages_.renderTemplate(page_.Template, data);
}

}  // namespace contact
