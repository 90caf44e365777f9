#pragma once
// The contact page: shows the form and takes its submissions, one success per client per cooldown.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "contact/contact_counts.hpp"
#include "contact/cooldown_store.hpp"
#include "contact/notifier.hpp"
#include "contact/settings.hpp"
#include "pages/page_data.hpp"
#include "pages/pages.hpp"
#include "pages/site_outline.hpp"
#include "web/http/handler.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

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

// The error outcomes' texts, each of which the page may show.
inline constexpr std::string_view kErrorTexts[] = {kCooldownText, kParseErrorText, kMissingFieldsText,
                                                   kSendErrorText};

// Every record the contact page renders, starting from `page` (the page's record as createPageData gives
// it): the empty form, each error outcome with `form` filled in, and the thank-you outcome. Checking a
// template set against these before it serves means no outcome finds a template it can't render.
std::vector<PageData> contactPageSamples(const PageData& page, const ContactForm& form);

// The form field that people never see and bots fill in: a submission with it filled is treated as a success
// that sends nothing.
inline constexpr std::string_view kHoneypotField = "website";

class Contact {
 public:
  // `page` is the contact page's entry in the site's outline: its template, title and key. `pages`, `table`
  // and `notifier` must outlive the object. A send's outcome is recorded by the object
  // in `table` when the send ends, so the notifier has to end (ending its sends) before the object or
  // `table` goes.
  Contact(const pages::Pages& pages, pages::PageEntry page, ContactSettings settings, CooldownStore& table,
          Notifier& notifier);

  // The route "/contact": the page with the empty form, or, for the method "POST" exactly, a submission.
  // `request` must outlive the task. Thread-safe.
  base::Task<web::Response> contactHandler(web::Request& request) const;

  // Takes one submission: client key and its reservation, form, checks, the notifier, the table; always
  // answers with the page's template rendered with `data` and one outcome text, status 200 unless rendering
  // fails. `request` must outlive the task. Thread-safe.
  base::Task<web::Response> handleContactForm(web::Request& request, PageData data) const;

  // contactHandler as a route handler; the object must outlive it.
  web::Handler::Waiting handler() const;

 private:
  // The page with an outcome, counted in contactCounts().
  web::Response answer(PageData& data, std::string_view errorText, Outcome outcome) const;
  web::Response thankYou(PageData& data, Outcome outcome) const;
  base::Task<SendResult> send(std::string key, ContactForm form) const;

  const pages::Pages& pages_;
  pages::PageEntry page_;
  ContactSettings settings_;
  CooldownStore& table_;
  Notifier& notifier_;
};

}  // namespace contact
