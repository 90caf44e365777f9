// The shipped templates/ directory: it parses, every page renders, and no value escapes into markup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pages/pages.hpp"
#include "site_pages.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace {

using pagestest::utc;

std::string siteTemplatesPattern() {
  const char* root = std::getenv("SITE_SOURCE_DIR");
  return std::string(root && *root ? root : "../..") + "/templates/*.html";
}

// Counts by searching again one character past each hit, so overlapping hits count separately:
// "aa" occurs twice in "aaa". The needles used below cannot overlap themselves, so for them this
// is the plain number of occurrences.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One row per shipped page. The title goes into the record and is expected back unchanged, so it
// must hold no character that HTML escaping would rewrite. currentPage is the key the outline
// knows the page by.
struct PageCase {
  std::string template_;
  std::string title;
  std::string currentPage;
  std::string navHref;  // the navigation link that must be marked current; empty: the page has none
  // The privacy page has no navigation link to take its address from, so its path is spelled out
  // here. For every other row the link and the path are the same, "/" for the home page.
  std::string path() const { return currentPage == "privacy" ? "/privacy" : navHref; }
};

// The table is built at the first call and lives until the program ends, so callers may hold the
// reference and loop over it freely.
const std::vector<PageCase>& pageCases() {
  static const std::vector<PageCase> cases = {
      {"index.html", "Linux-migratieservice - uw computer nieuw leven geven", "home", "/"},
      {"contact.html", "Contact - Acme Linux", "contact", "/contact"},
      {"over-mij.html", "Over mij - Acme Linux", "about", "/over-mij"},
      {"privacy.html", "Privacyverklaring - Acme Linux", "privacy", ""},
  };
  return cases;
}

// The text between `open` and the next `close` after it, or "" when `open` isn't there.
std::string between(std::string_view text, std::string_view open, std::string_view close) {
  // A missing `close` also gives "", so a caller that must tell absent text from empty text has to
  // check for that itself.
  auto start = text.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  // The search starts behind `open`, so an earlier `close` does not count. This matters where
  // `open` itself ends in the closing character, as with the quote that starts an attribute's
  // value.
  auto end = text.find(close, start);
  return end == std::string::npos ? "" : std::string(text.substr(start, end - start));
}

// The whole start tag of the element whose id is `id`.
std::string startTagWithId(const std::string& html, const std::string& id) {
  // The quotes are part of the search, so the id "name" does not match "name-fout". From the hit
  // it looks back to the nearest opening bracket and forward to the nearest closing one, which
  // needs attribute values without raw angle brackets. An unknown id gives "".
  auto at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  auto open = html.rfind('<', at);
  return html.substr(open, html.find('>', at) - open + 1);
}

// The wording matters beyond display: the cases below expect empty required fields to be marked
// with this text and not with kCooldown. Changing it here alone would make those cases fail.
constexpr const char* kMissingFields = "Vul alle verplichte velden in (naam, e-mail, bericht).";
constexpr const char* kCooldown =
    "U hebt recent al een bericht verstuurd. Probeer het over een paar minuten opnieuw.";
constexpr const char* kThankYou = "Bedankt voor uw bericht! We nemen zo snel mogelijk contact met u op.";

// Each test gets a fixture of its own with the shipped templates parsed anew. Tests build their
// Pages through makePages, which fixes the clock, so the year in the footer and the ages do not
// depend on the day the tests run.
class SiteTemplatesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
  // set_ when a template does not parse. The parser's message is shown instead.
  void SetUp() override {
    auto set = tmpl::parseGlob(siteTemplatesPattern());
    ASSERT_TRUE(set) << set.error().message;
    set_ = *set;
  }

  // The same settings go to the Pages and to the outline, so links and page details cannot come
  // from different configurations. A test that needs other settings changes a copy first and
  // passes it in; later changes to that copy are not part of what is tested.
  pages::Pages makePages(const Config& config = pagestest::sampleConfig()) {
    return pages::Pages(
        config, set_, [] { return utc(2026, 6, 15); }, siteOutline(config));
  }

  pagestest::ScopedTimeZone zone_{"Europe/Amsterdam"};
  std::shared_ptr<const tmpl::TemplateSet> set_;
};

TEST_F(SiteTemplatesTest, EveryPageRendersWithItsTitleNavigationAndFooter) {
  auto pages = makePages();
  for (const auto& page : pageCases()) {
    SCOPED_TRACE(page.template_);
    PageData data = pages.createPageData(page.title, page.currentPage);
    // This test calls renderTemplate itself and not aboutPage, so it puts the owner's name in the
    // record by hand.
    if (page.currentPage == "about") data.AboutName = "Piet Pieters";
    // A new capture for each page, so that the first line shown with a failed status belongs to
    // this page. The message checks for an empty log before it takes that line.
    testsupport::LogCapture log;
    web::Response response = pages.renderTemplate(page.template_, data);
    ASSERT_EQ(response.status, 200) << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    const std::string html(response.bodyBytes());

    // rfind with position 0 can match only at the very start, so even a blank line before the
    // doctype fails.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("<html lang=\"nl\">"), std::string::npos);
    EXPECT_EQ(between(html, "<title>", "</title>"), page.title);
    EXPECT_NE(html.find("<link rel=\"canonical\" href=\"https://acme.example" + page.path() + "\">"),
              std::string::npos);
    EXPECT_NE(html.find("<link rel=\"icon\" href=\"/static/favicon.svg\">"), std::string::npos);
    EXPECT_NE(html.find("href=\"/static/css/style.css\""), std::string::npos);

    // The count catches a second marked link, which the search below would not notice. That search
    // then ties the one mark to the right address. The privacy page must have no mark at all.
    EXPECT_EQ(count(html, "aria-current=\"page\""), page.navHref.empty() ? 0u : 1u);
    if (!page.navHref.empty()) {
      EXPECT_NE(html.find("<a href=\"" + page.navHref + "\" aria-current=\"page\">"), std::string::npos);
    }
    // The link text holds a soft hyphen, written as a character reference, so the search has to
    // include it.
    EXPECT_NE(html.find("<a href=\"/privacy\">Privacy&shy;verklaring</a>"), std::string::npos);

    // The texts are given as they stand in the HTML after escaping. A plus sign is written as a
    // numeric reference there, so the dialled number +31611112222 is looked for with &#43; in
    // front.
    for (const char* detail :
         {"Acme Linux", "87654321", "NL000099998B57", "Kerkstraat 7", "1234 AB", "Ruinerwold", "acme.example",
          "&copy; 2026 Acme Linux", "href=\"mailto:hallo@acme.example\"", "href=\"tel:&#43;31611112222\""}) {
      EXPECT_NE(html.find(detail), std::string::npos) << detail;
    }
    EXPECT_EQ(html.find("secret-bot-token"), std::string::npos);
    // Everything the page loads comes from this site; the absolute addresses are the canonical link and
    // the shared card's address and picture. The one script is data, which runs nothing.
    EXPECT_EQ(count(html, "=\"https:"), 3u);
    // An address that begins with two slashes has no scheme but still names another host, and
    // "url(" can load something from within CSS, so both are checked beside plain http.
    for (const char* foreign : {"=\"http:", "=\"//", "url(", " style="}) {
      EXPECT_EQ(html.find(foreign), std::string::npos) << foreign;
    }
    // Comparing two counts lets a page without any script pass too, while one script without the
    // data type makes the first count larger.
    EXPECT_EQ(count(html, "<script"), count(html, "<script type=\"application/ld+json\">"));
    // A phone number never breaks across lines: every one is marked so.
    EXPECT_EQ(count(html, ">&#43;31 6 11112222<"), count(html, "class=\"phone\" href=\"tel:"));
  }
}

TEST_F(SiteTemplatesTest, AboutPageShowsTheOwnerAndBothAges) {
  auto pages = makePages();
  // find gives a null pointer for a key that no page has, so this line relies on "about" being in
  // the site's outline.
  web::Response response = pages.aboutPage(*pages.site().find("about"));
  ASSERT_EQ(response.status, 200);
  EXPECT_NE(response.bodyBytes().find("Piet Pieters"), std::string::npos);
  // The fixed clock stands at 15 June 2026, which is the 46th birthday itself, so the day of the
  // birthday must already count.
  EXPECT_NE(response.bodyBytes().find("46 jaar"), std::string::npos);      // born 15 June 1980
  // 2026 has no 29 February, but by 15 June the birthday has passed in any reckoning: 2026 - 2012
  // = 14.
  EXPECT_NE(response.bodyBytes().find("zoon van 14"), std::string::npos);  // born 29 February 2012
}

TEST_F(SiteTemplatesTest, HomePageNamesTheOwnerOnlyInItsStructuredData) {
  auto pages = makePages();
  web::Response response = pages.plainPage(*pages.site().find("home"));
  ASSERT_EQ(response.status, 200);
  const std::string html(response.bodyBytes());
  const std::string data = between(html, "<script type=\"application/ld+json\">", "</script>");
  // Equal counts mean that no occurrence lies outside the structured data. Alone this would also
  // pass with the name nowhere, 0 and 0, so the next line requires exactly one.
  EXPECT_EQ(count(html, "Piet Pieters"), count(data, "Piet Pieters"));
  EXPECT_EQ(count(data, "Piet Pieters"), 1u);
}

TEST_F(SiteTemplatesTest, ContactFormPostsTheSixFieldsAndRefillsThem) {
  auto pages = makePages();
  PageData data = pages.createPageData("Contact - Acme Linux", "contact");
  // The values follow the order of the form's fields: name, email, phone, computer, service,
  // message.
  data.FormData = {"Jan Jansen",           "jan@example.nl",  "0612345678",
                   "Dell-laptop uit 2016", "Hulp op afstand", "Mijn laptop is traag."};
  web::Response response = pages.renderTemplate("contact.html", data);
  ASSERT_EQ(response.status, 200);
  const std::string html(response.bodyBytes());

  EXPECT_NE(html.find("action=\"/contact\" method=\"post\""), std::string::npos);
  EXPECT_EQ(html.find("enctype="), std::string::npos);  // ordinary URL-encoded form data
  for (const char* field : {"name", "email", "phone", "computer", "service", "message"}) {
    // The closing quote keeps a longer field name from passing for a shorter one. The label check
    // goes with it, so that no field is left without a label that points to it.
    EXPECT_NE(html.find(std::string("name=\"") + field + "\""), std::string::npos) << field;
    EXPECT_NE(html.find(std::string("<label for=\"") + field + "\""), std::string::npos) << field;
  }
  // The leading space makes this count the attribute and not a longer word that ends the same way.
  // The three are name, email and message, the fields that the missing-fields test expects to be
  // marked.
  EXPECT_EQ(count(html, " required"), 3u);
  EXPECT_NE(html.find("name=\"name\" type=\"text\" autocomplete=\"name\" required value=\"Jan Jansen\""),
            std::string::npos);
  EXPECT_NE(html.find("value=\"jan@example.nl\""), std::string::npos);
  EXPECT_NE(html.find("value=\"0612345678\""), std::string::npos);
  EXPECT_NE(html.find("value=\"Dell-laptop uit 2016\""), std::string::npos);
  EXPECT_NE(html.find(">Mijn laptop is traag.</textarea>"), std::string::npos);
  // The chat notifier takes a message this long in the messages it may send for one submission.
  EXPECT_NE(html.find("name=\"message\" rows=\"6\" maxlength=\"10000\""), std::string::npos);
  // An option marked selected="selected" counts once, because the word inside the quotes has no
  // space before it. A second selected option would make this 2.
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
    const std::string html(response.bodyBytes());
    // At most one of the two texts is set in these cases, so this picks the one to look for. With
    // both empty it is "", and the page must then have no live region.
    const std::string& text = c.error.empty() ? c.success : c.error;
    if (text.empty()) {
      EXPECT_EQ(html.find("role=\"status\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(count(html, "role=\"status\""), 1u) << text;
    auto region = html.find("role=\"status\"");
    // The search starts at the body because an error text also stands in the title. A hit there
    // would lie before the live region and fail the comparison below.
    auto shown = html.find(text, html.find("<body"));
    EXPECT_NE(shown, std::string::npos) << text;
    EXPECT_LT(region, shown);
    // The first closing div after the region must come after the text. This holds only while no
    // inner div closes between the start of the region and the text.
    EXPECT_GT(html.find("</div>", region), shown) << "the text sits inside the live region";
  }
}

// A description is metadata, not a refresh: a company name that begins with a digit is shown as it is.
TEST_F(SiteTemplatesTest, EveryPageHasADescriptionOfItsOwn) {
  for (std::string companyName : {"Acme Linux", "3D Computerhulp"}) {
    SCOPED_TRACE(companyName);
    Config config = pagestest::sampleConfig();
    config.CompanyName = companyName;
    auto pages = makePages(config);
    // The list is declared inside the loop over company names, so descriptions are compared
    // between the pages of one company. Across companies they would differ by the name alone.
    std::vector<std::string> seen;
    for (const auto& page : pageCases()) {
      SCOPED_TRACE(page.template_);
      web::Response response =
          pages.renderTemplate(page.template_, pages.createPageData(page.title, page.currentPage));
      ASSERT_EQ(response.status, 200);
      std::string description = between(response.bodyBytes(), "<meta name=\"description\" content=\"", "\"");
      EXPECT_GT(description.size(), 50u) << description;
      EXPECT_NE(description.find(companyName), std::string::npos) << description;
      EXPECT_EQ(description.find("ZunsafeZ"), std::string::npos) << description;
      if (page.currentPage == "home") {
        EXPECT_TRUE(description.starts_with(companyName + " uit Ruinerwold")) << description;
        // Whole in a search result: at most 160 characters, the apostrophes' references counted as one.
        const std::size_t apostrophes = count(description, "&#39;");
        // Each reference is five characters that show as one, so four are taken off for each: 168
        // bytes with two apostrophes count as 160 and just pass. The size is in bytes, so a letter
        // outside ASCII counts for more than one.
        EXPECT_LE(description.size() - apostrophes * (std::string_view("&#39;").size() - 1), 160u)
            << description;
      }
      // The comparison comes before push_back, or each description would be compared with itself.
      for (const auto& other : seen) EXPECT_NE(description, other);
      seen.push_back(description);
    }
  }
}

TEST_F(SiteTemplatesTest, TheBtwIdAppearsBesideTheKvkNumberOnlyWhenSet) {
  for (std::string btwId : {"NL000099998B57", ""}) {
    SCOPED_TRACE(btwId);
    Config config = pagestest::sampleConfig();
    config.BTWID = btwId;
    auto pages = makePages(config);
    const std::string html(pages.plainPage(*pages.site().find("home")).bodyBytes());
    const std::string details = between(html, "KvK-nummer: 87654321", "</p>");
    // Without this check a missing paragraph would give "", and the case without an id would pass
    // for the wrong reason.
    ASSERT_FALSE(details.empty());
    // Both directions in one check: the label must be there when the id is set, and must not stay
    // behind without a value when it is empty.
    EXPECT_EQ(details.find("Btw-id") != std::string::npos, !btwId.empty()) << details;
    if (!btwId.empty()) {
      EXPECT_NE(details.find("Btw-id: NL000099998B57"), std::string::npos) << details;
    }
  }
}

// After a submission the outcome leads the title and takes the focus; on the plain page nothing does.
TEST_F(SiteTemplatesTest, TheOutcomeLeadsTheTitleAndTakesTheFocus) {
  struct Case {
    std::string error;
    std::string success;
    std::string title;
  };
  // An error is repeated in full in front of the page's title, while a success puts a short fixed
  // text there and not the message itself.
  const std::vector<Case> cases = {
      {"", "", "Contact - Acme Linux"},
      {kMissingFields, "", std::string("Fout: ") + kMissingFields + " - Contact - Acme Linux"},
      {kCooldown, "", std::string("Fout: ") + kCooldown + " - Contact - Acme Linux"},
      {"", kThankYou, "Bericht verstuurd - Contact - Acme Linux"},
  };
  auto pages = makePages();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PageData data = pages.createPageData("Contact - Acme Linux", "contact");
    data.ErrorMessage = c.error;
    data.SuccessMessage = c.success;
    const std::string html(pages.renderTemplate("contact.html", data).bodyBytes());
    EXPECT_EQ(between(html, "<title>", "</title>"), c.title);
    if (c.error.empty() && c.success.empty()) {
      EXPECT_EQ(html.find("autofocus"), std::string::npos);
      continue;
    }
    EXPECT_EQ(count(html, "autofocus"), 1u);
    const std::string outcome = startTagWithId(html, "uitkomst");
    // A negative tabindex lets an element that normally takes no focus receive it, without adding
    // a stop for people who move through the page with the Tab key.
    EXPECT_NE(outcome.find("tabindex=\"-1\""), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("autofocus"), std::string::npos) << outcome;
    auto text = html.find(c.error.empty() ? c.success : c.error, html.find("<body"));
    // The order must be the outcome's element, its text, then the form. A text that is not found
    // gives npos, the largest value, so the second comparison fails.
    EXPECT_LT(html.find("id=\"uitkomst\""), text);
    EXPECT_LT(text, html.find("<form"));
  }
}

TEST_F(SiteTemplatesTest, MissingFieldsMarkEachEmptyRequiredFieldAndSayWhatIsMissing) {
  struct Case {
    std::string error;
    ContactForm form;
    std::vector<std::string> invalid;  // the fields marked, in page order
  };
  // An empty form marks all three required fields. In the second row computer and service are
  // empty as well but stay unmarked, since they are not required.
  const std::vector<Case> cases = {
      {kMissingFields, {}, {"name", "email", "message"}},
      {kMissingFields, {"Jan", "", "0612345678", "", "", ""}, {"email", "message"}},
      {kMissingFields, {"", "jan@example.nl", "", "", "", "Hallo"}, {"name"}},
      // Other outcomes leave the form as it is, even with its fields empty.
      {kCooldown, {}, {}},
      {"Er is een fout opgetreden bij het verwerken van uw bericht.", {}, {}},
      {"", {}, {}},
  };
  // From a field's name to the word its explanation must contain. Each name listed as invalid
  // above needs an entry, because at() throws for an unknown key.
  const std::map<std::string, std::string> named = {
      {"name", "naam"}, {"email", "e-mailadres"}, {"message", "bericht"}};
  auto pages = makePages();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.form.Name + c.form.Email + c.form.Message);
    PageData data = pages.createPageData("Contact - Acme Linux", "contact");
    data.ErrorMessage = c.error;
    data.FormData = c.form;
    const std::string html(pages.renderTemplate("contact.html", data).bodyBytes());
    // The total catches marks on fields that should have none; the loop then checks that each
    // expected field carries its own.
    EXPECT_EQ(count(html, "aria-invalid=\"true\""), c.invalid.size());
    for (const auto& field : c.invalid) {
      const std::string input = startTagWithId(html, field);
      EXPECT_NE(input.find("aria-invalid=\"true\""), std::string::npos) << input;
      // The input must point to the id under which the explanation is then read, so a reference
      // that leads nowhere fails here or below.
      EXPECT_NE(input.find("aria-describedby=\"" + field + "-fout\""), std::string::npos) << input;
      // The explanation sits between the label and the field and names it.
      const std::string explanation = between(html, "id=\"" + field + "-fout\">", "</p>");
      EXPECT_NE(explanation.find(named.at(field)), std::string::npos) << explanation;
      EXPECT_LT(html.find("<label for=\"" + field + "\""), html.find("id=\"" + field + "-fout\""));
    }
  }
}

TEST_F(SiteTemplatesTest, TheRequiredHintReadsAsASentenceWithoutItsSymbol) {
  auto pages = makePages();
  const std::string html = std::string(
      pages.renderTemplate("contact.html", pages.createPageData("Contact", "contact")).bodyBytes());
  std::string hint = between(html, "<p class=\"form-hint\">", "</p>");
  // What a screen reader says: the text without the parts hidden from it.
  std::string spoken;
  // Copies the hint character by character. At a span it jumps to behind the closing tag, 7
  // characters long, and keeps the inner text only if the span is not aria-hidden. Line breaks are
  // dropped without a space in their place. The loop needs each span to be closed and to hold no
  // other span.
  for (std::size_t at = 0; at < hint.size();) {
    if (hint.compare(at, 5, "<span") == 0) {
      auto tagEnd = hint.find('>', at);
      auto close = hint.find("</span>", tagEnd);
      if (hint.substr(at, tagEnd - at).find("aria-hidden=\"true\"") == std::string::npos)
        spoken += hint.substr(tagEnd + 1, close - tagEnd - 1);
      at = close + 7;
    } else if (hint[at] == '\n') {
      ++at;
    } else {
      spoken += hint[at++];
    }
  }
  EXPECT_EQ(spoken, "Velden met een sterretje zijn verplicht.");
}

TEST_F(SiteTemplatesTest, TheBotTrapFieldIsHiddenFromPeopleAndNeverRefilled) {
  auto pages = makePages();
  PageData data = pages.createPageData("Contact - Acme Linux", "contact");
  data.ErrorMessage = kMissingFields;
  // The name is filled in and the other fields are empty, as on a form shown again after a
  // refusal. The trap must still come back with an empty value.
  data.FormData = {"Jan", "", "", "", "", ""};
  const std::string html(pages.renderTemplate("contact.html", data).bodyBytes());
  const std::string input = startTagWithId(html, "website");
  // Stops here when the field is missing, because the searches below take its position as found.
  ASSERT_FALSE(input.empty());
  for (const char* attribute :
       {"name=\"website\"", "tabindex=\"-1\"", "autocomplete=\"off\"", "value=\"\""}) {
    EXPECT_NE(input.find(attribute), std::string::npos) << attribute << " in " << input;
  }
  // The nearest div opened before the input. Hiding is checked on that wrapper, so the label and
  // input in it are hidden together.
  auto wrapper = html.rfind("<div", html.find("id=\"website\""));
  EXPECT_NE(html.substr(wrapper, html.find('>', wrapper) - wrapper).find("aria-hidden=\"true\""),
            std::string::npos);
  // The wrapper must lie between the form's start and end, or the browser would not send the trap
  // field along with the others.
  EXPECT_LT(html.find("<form"), wrapper);
  EXPECT_LT(wrapper, html.find("</form>"));
}

TEST_F(SiteTemplatesTest, ThePrivacyStatementIsLinkedBesideTheSendButton) {
  auto pages = makePages();
  const std::string html = std::string(
      pages.renderTemplate("contact.html", pages.createPageData("Contact", "contact")).bodyBytes());
  // The text ends at the first closing div, so the button, the link and the mention of the chat
  // service must all come before any inner div closes.
  const std::string actions = between(html, "<div class=\"form-actions\">", "</div>");
  EXPECT_NE(actions.find("type=\"submit\""), std::string::npos) << actions;
  EXPECT_NE(actions.find("href=\"/privacy\""), std::string::npos) << actions;
  EXPECT_NE(actions.find("Telegram"), std::string::npos) << actions;
}

// What a visitor handing over personal data must be told, each in the statement.
TEST_F(SiteTemplatesTest, ThePrivacyStatementNamesTheControllerBasesRecipientsTermsAndRights) {
  auto pages = makePages();
  // As it reads, without the marks of where a long word may break.
  std::string html(pages.plainPage(*pages.site().find("privacy")).bodyBytes());
  // The erased 5 is the length of the soft hyphen's reference. Left in place it would split long
  // words, and the searches for whole words below would miss them.
  for (auto at = html.find("&shy;"); at != std::string::npos; at = html.find("&shy;")) html.erase(at, 5);
  // The controller first, with the settings' details.
  const std::string intro = between(html, "<h1 id=\"privacy-titel\">", "</section>");
  for (const char* detail : {"Verantwoordelijk", "Acme Linux", "Piet Pieters", "Kerkstraat 7", "1234 AB",
                             "Ruinerwold", "87654321", "hallo@acme.example"}) {
    EXPECT_NE(intro.find(detail), std::string::npos) << detail;
  }
  // As it reads: the template's line breaks as single spaces.
  std::string text;
  // A run of spaces and line breaks becomes one space, and leading ones are dropped, so "binnen",
  // a line break, three spaces and "een maand" read as "binnen een maand". Tags stay in the text,
  // so a phrase looked for below must not be interrupted by one.
  for (char c : between(html, "<main", "</main>")) {
    const bool space = c == ' ' || c == '\n';
    if (!space || (!text.empty() && text.back() != ' ')) text += space ? ' ' : c;
  }
  const std::vector<std::string> topics = {
      // the legal basis of each processing, and the interest behind the abuse guard
      "artikel 6, lid 1, onder b", "artikel 6, lid 1, onder f", "artikel 6, lid 1, onder c", "Mijn belang",
      // the recipients: the chat service (company, country, the transfer's basis), the host
      "Niemand anders, behalve", "Telegram FZ-LLC", "Verenigde Arabische Emiraten", "artikel 49, lid 1",
      "hostingpartij",
      // every set-up: a shared Redis, a proxy's log
      "Redis", "proxy",
      // terms in figures
      "vijf minuten", "14 dagen", "zeven jaar", "een jaar na ons laatste contact",
      // every right, how and how fast, and the authority
      "inzage", "rectificatie", "wissing", "beperking", "overdraagbaarheid", "bezwaar", "binnen een maand",
      "Autoriteit Persoonsgegevens",
      // the required fields and why, the date
      "zijn verplicht", "2 januari 2027"};
  for (const std::string& topic : topics) EXPECT_NE(text.find(topic), std::string::npos) << topic;
  // "Aan niemand anders" may not be contradicted by a recipient left unsaid.
  EXPECT_EQ(html.find("geef ze aan niemand anders."), std::string::npos);
}

// The structured data parses back into the business's details, every value from the settings.
TEST_F(SiteTemplatesTest, TheHomePageDescribesTheBusinessAsStructuredData) {
  for (bool withVatId : {true, false}) {
    SCOPED_TRACE(withVatId ? "with btw-id" : "without btw-id");
    Config config = pagestest::sampleConfig();
    // The name holds what could break out of JSON or of the script element. A raw closing script
    // tag in it would end the text cut out below too early, and the parse would fail.
    config.CompanyName = "Acme \"Linux\" </script> & Co";
    if (!withVatId) config.BTWID.clear();
    auto pages = makePages(config);
    const std::string html(pages.plainPage(*pages.site().find("home")).bodyBytes());
    const std::string data = between(html, "<script type=\"application/ld+json\">", "</script>");
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // the next line reports together with the text.
    const auto json = nlohmann::json::parse(data, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << data;
    EXPECT_EQ(json["@context"], "https://schema.org");
    EXPECT_EQ(json["@type"], "ProfessionalService");
    EXPECT_EQ(json["name"], config.CompanyName);
    EXPECT_EQ(json["url"], "https://acme.example/");
    EXPECT_EQ(json["telephone"], "+31611112222");
    EXPECT_EQ(json["email"], "hallo@acme.example");
    EXPECT_EQ(json["address"]["streetAddress"], "Kerkstraat 7");
    EXPECT_EQ(json["address"]["postalCode"], "1234 AB");
    EXPECT_EQ(json["address"]["addressLocality"], "Ruinerwold");
    EXPECT_EQ(json["address"]["addressCountry"], "NL");
    EXPECT_EQ(json["areaServed"][0]["name"], "Ruinerwold");
    EXPECT_EQ(json["founder"]["name"], "Piet Pieters");
    if (withVatId) {
      EXPECT_EQ(json["vatID"], "NL000099998B57");
    } else {
      // The key itself must be gone, not present with an empty value.
      EXPECT_FALSE(json.contains("vatID"));
    }
    // Position 0 means that the description begins with the name. The comparison uses the name as
    // the settings hold it, since parsing has already undone the JSON escapes.
    EXPECT_EQ(json["description"].get<std::string>().find(config.CompanyName), 0u);
  }
}

// A shared link's card: every Open Graph field, from the page's own title, address and description.
TEST_F(SiteTemplatesTest, EveryPageCarriesTheFieldsOfASharedLinksCard) {
  auto pages = makePages();
  for (const auto& page : pageCases()) {
    SCOPED_TRACE(page.template_);
    const std::string html(
        pages.renderTemplate(page.template_, pages.createPageData(page.title, page.currentPage)).bodyBytes());
    // The quote after the name is part of the search, so "og:image" does not match
    // "og:image:width". A missing property gives "", which fails each comparison with a fixed text
    // below.
    auto property = [&](const std::string& name) {
      return between(html, "<meta property=\"" + name + "\" content=\"", "\"");
    };
    EXPECT_EQ(property("og:title"), page.title);
    EXPECT_EQ(property("og:url"), "https://acme.example" + page.path());
    EXPECT_EQ(property("og:type"), "website");
    EXPECT_EQ(property("og:locale"), "nl_NL");
    EXPECT_EQ(property("og:site_name"), "Acme Linux");
    EXPECT_EQ(property("og:image"), "https://acme.example/static/share-image.png");
    EXPECT_EQ(property("og:image:width"), "1200");
    EXPECT_EQ(property("og:image:height"), "630");
    const std::string description = between(html, "<meta name=\"description\" content=\"", "\"");
    // Checked first because two missing descriptions would both be "" and compare equal.
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(property("og:description"), description);
  }
}

TEST_F(SiteTemplatesTest, MarkupInTheRecordIsEscapedEverywhere) {
  // Holds the characters that matter in text and in attribute values: angle brackets, double and
  // single quotes, and the ampersand.
  const std::string hostile = "<x y=\"1\">&'";
  Config config;
  // The dates are overwritten as well, so the pages must also render, with status 200, from birth
  // dates that are not dates.
  for (auto* field :
       {&config.CompanyName, &config.KVK, &config.Email, &config.Phone, &config.Street, &config.PostalCode,
        &config.Village, &config.Domain, &config.Port, &config.TelegramBotToken, &config.TelegramChatID,
        &config.AboutName, &config.BirthDate, &config.SonBirthDate, &config.BTWID}) {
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
    EXPECT_EQ(response.bodyBytes().find("<x"), std::string::npos);
    EXPECT_EQ(response.bodyBytes().find("y=\"1\""), std::string::npos);
    // The value must appear in its escaped form at least once. Without this the two checks above
    // would also pass on a page that left the value out.
    EXPECT_NE(response.bodyBytes().find("&lt;x y=&#34;1&#34;&gt;&amp;&#39;"), std::string::npos);
  }
}

}  // namespace
