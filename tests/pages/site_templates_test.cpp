// The shipped templates/ directory: it parses, every page renders, and no value escapes into markup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pages/pages.hpp"
#include "support.hpp"

namespace {

using pagestest::utc;

std::string siteTemplatesPattern() {
  const char* root = std::getenv("SITE_SOURCE_DIR");
  return std::string(root && *root ? root : "../..") + "/templates/*.html";
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct PageCase {
  std::string template_;
  std::string title;
  std::string currentPage;
  std::string navHref;  // the navigation link that must be marked current
};

const std::vector<PageCase>& pageCases() {
  static const std::vector<PageCase> cases = {
      {"index.html", "Linux-migratieservice - uw computer nieuw leven geven", "home", "/"},
      {"contact.html", "Contact - Acme Linux", "contact", "/contact"},
      {"over-mij.html", "Over mij - Acme Linux", "about", "/over-mij"},
  };
  return cases;
}

class SiteTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = tmpl::parseGlob(siteTemplatesPattern());
    ASSERT_TRUE(set) << set.error().message;
    set_ = *set;
  }

  pages::Pages makePages(const Config& config = pagestest::sampleConfig()) {
    return pages::Pages(config, set_, [] { return utc(2026, 6, 15); });
  }

  pagestest::ScopedTimeZone zone_{"Europe/Amsterdam"};
  std::shared_ptr<const tmpl::TemplateSet> set_;
  web::Request request_;
};

TEST_F(SiteTemplatesTest, EveryPageRendersWithItsTitleNavigationAndFooter) {
  auto pages = makePages();
  for (const auto& page : pageCases()) {
    SCOPED_TRACE(page.template_);
    PageData data = pages.createPageData(page.title, page.currentPage);
    if (page.currentPage == "about") data.AboutName = "Piet Pieters";
    pagestest::LogCapture log;
    web::Response response = pages.renderTemplate(page.template_, data);
    ASSERT_EQ(response.status, 200) << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = response.body;

    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("<html lang=\"nl\">"), std::string::npos);
    EXPECT_NE(html.find("<title>" + page.title + "</title>"), std::string::npos);
    EXPECT_NE(html.find("<link rel=\"icon\" href=\"/static/favicon.svg\">"), std::string::npos);
    EXPECT_NE(html.find("href=\"/static/css/style.css\""), std::string::npos);

    EXPECT_EQ(count(html, "aria-current=\"page\""), 1u);
    EXPECT_NE(html.find("<a href=\"" + page.navHref + "\" aria-current=\"page\">"), std::string::npos);

    for (const char* detail : {"Acme Linux", "87654321", "Kerkstraat 7", "1234 AB", "Ruinerwold",
                               "acme.example", "&copy; 2026 Acme Linux", "href=\"mailto:hallo@acme.example\"",
                               "href=\"tel:&#43;31%206%2011112222\""}) {
      EXPECT_NE(html.find(detail), std::string::npos) << detail;
    }
    EXPECT_EQ(html.find("secret-bot-token"), std::string::npos);
    // Everything the page loads comes from this site.
    for (const char* foreign : {"=\"http:", "=\"https:", "=\"//", "url(", "<script"}) {
      EXPECT_EQ(html.find(foreign), std::string::npos) << foreign;
    }
  }
}

TEST_F(SiteTemplatesTest, AboutPageShowsTheOwnerAndBothAges) {
  auto pages = makePages();
  web::Response response = pages.aboutHandler(request_);
  ASSERT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("Piet Pieters"), std::string::npos);
  EXPECT_NE(response.body.find("46 jaar"), std::string::npos);      // born 15 June 1980
  EXPECT_NE(response.body.find("zoon van 14"), std::string::npos);  // born 29 February 2012
}

TEST_F(SiteTemplatesTest, HomePageShowsNoOwnerName) {
  auto pages = makePages();
  web::Response response = pages.homeHandler(request_);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body.find("Piet Pieters"), std::string::npos);
}

TEST_F(SiteTemplatesTest, ContactFormPostsTheSixFieldsAndRefillsThem) {
  auto pages = makePages();
  PageData data = pages.createPageData("Contact - Acme Linux", "contact");
  data.FormData = {"Jan Jansen",           "jan@example.nl",  "0612345678",
                   "Dell-laptop uit 2016", "Hulp op afstand", "Mijn laptop is traag."};
  web::Response response = pages.renderTemplate("contact.html", data);
  ASSERT_EQ(response.status, 200);
  const std::string& html = response.body;

  EXPECT_NE(html.find("action=\"/contact\" method=\"post\""), std::string::npos);
  EXPECT_EQ(html.find("enctype="), std::string::npos);  // ordinary URL-encoded form data
  for (const char* field : {"name", "email", "phone", "computer", "service", "message"}) {
    EXPECT_NE(html.find(std::string("name=\"") + field + "\""), std::string::npos) << field;
    EXPECT_NE(html.find(std::string("<label for=\"") + field + "\""), std::string::npos) << field;
  }
  EXPECT_EQ(count(html, " required"), 3u);
  EXPECT_NE(html.find("name=\"name\" type=\"text\" autocomplete=\"name\" required value=\"Jan Jansen\""),
            std::string::npos);
  EXPECT_NE(html.find("value=\"jan@example.nl\""), std::string::npos);
  EXPECT_NE(html.find("value=\"0612345678\""), std::string::npos);
  EXPECT_NE(html.find("value=\"Dell-laptop uit 2016\""), std::string::npos);
  EXPECT_NE(html.find(">Mijn laptop is traag.</textarea>"), std::string::npos);
  EXPECT_EQ(count(html, " selected"), 1u);
  EXPECT_NE(html.find("<option value=\"Hulp op afstand\" selected=\"selected\">"), std::string::npos);
}

TEST_F(SiteTemplatesTest, OutcomeTextsAppearInALiveRegionOnlyWhenSet) {
  struct Case {
    std::string error;
    std::string success;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Vul alle verplichte velden in (naam, e-mail, bericht).", ""},
      {"", "Bedankt voor uw bericht! We nemen zo snel mogelijk contact met u op."},
  };
  auto pages = makePages();
  for (const auto& c : cases) {
    PageData data = pages.createPageData("Contact - Acme Linux", "contact");
    data.ErrorMessage = c.error;
    data.SuccessMessage = c.success;
    web::Response response = pages.renderTemplate("contact.html", data);
    ASSERT_EQ(response.status, 200);
    const std::string& html = response.body;
    const std::string& text = c.error.empty() ? c.success : c.error;
    if (text.empty()) {
      EXPECT_EQ(html.find("role=\"status\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(count(html, "role=\"status\""), 1u) << text;
    auto region = html.find("role=\"status\"");
    auto shown = html.find(text);
    EXPECT_NE(shown, std::string::npos) << text;
    EXPECT_LT(region, shown);
    EXPECT_GT(html.find("</div>", region), shown) << "the text sits inside the live region";
  }
}

TEST_F(SiteTemplatesTest, MarkupInTheRecordIsEscapedEverywhere) {
  const std::string hostile = "<x y=\"1\">&'";
  Config config;
  for (auto* field :
       {&config.CompanyName, &config.KVK, &config.Email, &config.Phone, &config.Street, &config.PostalCode,
        &config.Village, &config.Domain, &config.Port, &config.TelegramBotToken, &config.TelegramChatID,
        &config.AboutName, &config.BirthDate, &config.SonBirthDate}) {
    *field = hostile;
  }
  auto pages = makePages(config);
  for (const auto& page : pageCases()) {
    SCOPED_TRACE(page.template_);
    PageData data = pages.createPageData(hostile, page.currentPage);
    data.ErrorMessage = hostile;
    data.SuccessMessage = hostile;
    data.AboutName = hostile;
    data.FormData = {hostile, hostile, hostile, hostile, hostile, hostile};
    web::Response response = pages.renderTemplate(page.template_, data);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body.find("<x"), std::string::npos);
    EXPECT_EQ(response.body.find("y=\"1\""), std::string::npos);
    EXPECT_NE(response.body.find("&lt;x y=&#34;1&#34;&gt;&amp;&#39;"), std::string::npos);
  }
}

}  // namespace
