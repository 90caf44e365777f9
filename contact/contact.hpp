#pragma once
// The contact page: shows the form and takes its submissions, one success per client per cooldown.

#include <string>

#include "config.hpp"
#include "contact/settings.hpp"
#include "contact/submission_table.hpp"
#include "contact/telegram.hpp"
#include "pages/page_data.hpp"
#include "pages/pages.hpp"
#include "web/server/blocking_pool.hpp"
#include "web/http/handler.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/http/task.hpp"

namespace contact {

// The outcome texts shown above the form.
inline constexpr std::string_view kCooldownText =
    "U hebt recent al een bericht verstuurd. Probeer het over een paar minuten opnieuw.";
inline constexpr std::string_view kParseErrorText =
    "Er is een fout opgetreden bij het verwerken van uw bericht.";
inline constexpr std::string_view kMissingFieldsText =
    "Vul alle verplichte velden in (naam, e-mail, bericht).";
inline constexpr std::string_view kSendErrorText =
    "Er is een fout opgetreden bij het versturen van uw bericht. Probeer het later opnieuw.";
inline constexpr std::string_view kThankYouText =
    "Bedankt voor uw bericht! We nemen zo snel mogelijk contact met u op.";

class Contact {
 public:
  // `config`, `pages` and `table` must outlive the object. The chat call runs on `pool` and uses the object
  // and `table`, so the pool has to end (its destructor waits for the calls) before either goes. `notifier`
  // sets the call's time limits and where the proxy variables are read.
  Contact(const Config& config, const pages::Pages& pages, ContactSettings settings, SubmissionTable& table,
          web::BlockingPool& pool, TelegramOptions notifier = {});

  // The route "/contact": the page with the empty form, or, for the method "POST" exactly, a submission.
  // `request` must outlive the task. Thread-safe.
  web::Task<web::Response> contactHandler(web::Request& request) const;

  // Takes one submission: client key, cooldown, form, checks, the chat call on the pool, the table; always
  // answers with "contact.html" rendered with `data` and one outcome text, status 200 unless rendering fails.
  // `request` must outlive the task. Thread-safe.
  web::Task<web::Response> handleContactForm(web::Request& request, PageData data) const;

  // contactHandler as a route handler; the object must outlive it.
  web::Handler::Waiting handler() const;

 private:
  web::Response answer(PageData& data, std::string_view errorText) const;
  bool chatConfigured() const noexcept;

  std::string companyName_;
  TelegramTarget target_;
  const pages::Pages& pages_;
  ContactSettings settings_;
  SubmissionTable& table_;
  web::BlockingPool& pool_;
  TelegramOptions notifier_;
};

}  // namespace contact
