#include "contact/contact.hpp"

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "web/client/client_ip.hpp"
#include "base/trim.hpp"
#include "web/http/form.hpp"
#include "base/logger.hpp"

namespace contact {
namespace {

constexpr std::string_view kContactTemplate = "contact.html";
constexpr std::array<std::string_view, 6> kFormFields = {"name", "email", "phone", "computer", "service", "message"};

std::string trimmedField(const web::FormValues& values, std::string_view name) {
  return std::string(base::trimSpace(values.first(name)));
}

}  // namespace

Contact::Contact(const Config& config, const pages::Pages& pages, ContactSettings settings,
                 SubmissionTable& table, web::BlockingPool& pool, TelegramOptions notifier)
    : companyName_(config.CompanyName),
      target_{settings.telegramApiUrl, config.TelegramBotToken, config.TelegramChatID},
      pages_(pages),
      settings_(std::move(settings)),
      table_(table),
      pool_(pool),
      notifier_(std::move(notifier)) {}

web::Task<web::Response> Contact::contactHandler(web::Request& request) const {
  PageData data = pages_.createPageData("Contact - " + companyName_, "contact");
  if (request.method == "POST") co_return co_await handleContactForm(request, std::move(data));
  co_return pages_.renderTemplate(kContactTemplate, data);
}

web::Task<web::Response> Contact::handleContactForm(web::Request& request, PageData data) const {
  std::string key = web::getClientIP(request, settings_.trustedProxies);
  // During a cooldown nothing of the request is read, so even a malformed submission gets this answer.
  if (table_.coolingDown(key)) co_return answer(data, kCooldownText);

  std::expected<web::FormValues, std::string> values = co_await web::parseForm(request, kFormFields);
  if (!values) {
    base::log("Error parsing form: " + values.error());
    co_return answer(data, kParseErrorText);
  }
  data.FormData.Name = trimmedField(*values, "name");
  data.FormData.Email = trimmedField(*values, "email");
  data.FormData.Phone = trimmedField(*values, "phone");
  data.FormData.Computer = trimmedField(*values, "computer");
  data.FormData.Service = trimmedField(*values, "service");
  data.FormData.Message = trimmedField(*values, "message");
  if (data.FormData.Name.empty() || data.FormData.Email.empty() || data.FormData.Message.empty())
    co_return answer(data, kMissingFieldsText);

  if (chatConfigured()) {
    // The job owns everything it touches and records the success itself, so the outcome stands even when the
    // visitor has gone by the time the chat service answers.
    auto outcome = std::make_shared<std::expected<void, std::string>>();
    std::function<void()> job = [this, outcome, key, form = data.FormData] {
      *outcome = sendToTelegram(target_, form, notifier_);
      if (*outcome) table_.recordSuccess(key);
    };
    co_await pool_.run(std::move(job));
    if (!*outcome) {
      base::log("Error sending message to Telegram: " + outcome->error());
      co_return answer(data, kSendErrorText);
    }
  } else {
    table_.recordSuccess(key);
  }

  data.SuccessMessage = kThankYouText;
  data.FormData = ContactForm{};
  co_return pages_.renderTemplate(kContactTemplate, data);
}

web::Handler::Waiting Contact::handler() const {
  return [this](web::Request& request) { return contactHandler(request); };
}

web::Response Contact::answer(PageData& data, std::string_view errorText) const {
  data.ErrorMessage = errorText;
  return pages_.renderTemplate(kContactTemplate, data);
}

bool Contact::chatConfigured() const noexcept { return !target_.botToken.empty() && !target_.chatId.empty(); }

}  // namespace contact
