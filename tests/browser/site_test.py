#!/usr/bin/python3
"""The site in a real browser, as a visitor meets it: every page at phone and desktop width without a console
error or a failed request, layouts that hold at 320 px and with large text, the contact form typed into and
sent, keyboard order, axe-core and html-validate. Screenshots go to --out.

Usage: site_test.py --binary build/tarnwickholt --source . --out build/browser
Exits 77 (skipped) when no browser can run here, saying why.
"""

import argparse
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import browser  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PAGES = {"home": "/", "contact": "/contact", "about": "/over-mij"}
MISSING_FIELDS = "Vul alle verplichte velden in (naam, e-mail, bericht)."
THANK_YOU = "Bedankt voor uw bericht! We nemen zo snel mogelijk contact met u op."
COOLDOWN = "U hebt recent al een bericht verstuurd. Probeer het over een paar minuten opnieuw."
# The characters the chat message escapes with a backslash.
MARKUP = set("*_`[]()~>#+-=|{}.!")
# The served HTML is held to html-validate's recommended rules, with two reasons to differ:
HTML_RULES = {
    "extends": ["html-validate:recommended"],
    "rules": {
        # The configured phone number is shown as given, with ordinary spaces; the "phone" class keeps it
        # on one line (white-space: nowrap), which is what the rule asks no-break spaces for.
        "tel-non-breaking": ["error", {"ignoreClasses": ["phone"]}],
    },
}
# The answer to a POST starts its title with the whole outcome, which is longer than a search result shows;
# such answers are never indexed.
OUTCOME_RULES = {**HTML_RULES, "rules": {**HTML_RULES["rules"], "long-title": "off"}}

# How the tests name an element that has the focus: its id, else where it links to, else its tag.
DESCRIBE = "e => e.id || e.getAttribute('href') || e.tagName.toLowerCase()"

options = None
bot = None
site = None
chrome = None


def escaped(value):
    if not value:
        return "N/A"
    return "".join("\\" + c if c in MARKUP else c for c in value)


def chat_message(form):
    return "\n".join([
        "\U0001F514 Nieuw contactformulier", "",
        "\U0001F464 *Naam:* " + escaped(form.get("name", "")),
        "\U0001F4E7 *Email:* " + escaped(form.get("email", "")),
        "\U0001F4DE *Telefoon:* " + escaped(form.get("phone", "")),
        "\U0001F4BB *Computer:* " + escaped(form.get("computer", "")),
        "\U0001F6E0\uFE0F *Service:* " + escaped(form.get("service", "")), "",
        "\U0001F4AC *Bericht:*", escaped(form.get("message", ""))])


class SiteInBrowser(unittest.TestCase):
    def setUp(self):
        chrome.problems()  # drop what earlier tests left in the logs
        chrome.viewport(1366)
        chrome.text_size(100)

    def tearDown(self):
        site.check_log()

    def assertNoProblems(self, where):
        problems = chrome.problems()
        self.assertEqual(problems, [], where)

    def assertNoViolations(self, where):
        self.assertEqual(chrome.axe(), [], where)

    def type_into(self, field_id, text):
        element = chrome.driver.find_element("id", field_id)
        element.clear()
        element.send_keys(text)

    def submit(self, expect_new_page=True):
        old_page = chrome.driver.find_element("css selector", "html")
        chrome.driver.find_element("css selector", "button[type=submit]").click()
        if not expect_new_page:
            return
        # The answer can take a while on a busy machine or a sanitized build: wait until the old document is
        # gone and the new one has loaded, not just for the first element lookup.
        WebDriverWait(chrome.driver, browser.PAGE_TIMEOUT).until(expected_conditions.staleness_of(old_page))
        WebDriverWait(chrome.driver, browser.PAGE_TIMEOUT).until(
            lambda driver: driver.execute_script("return document.readyState") == "complete")

    def focused(self):
        return chrome.script("return (" + DESCRIBE + ")(document.activeElement)")

    def test_every_page_at_phone_and_desktop_width(self):
        for width in (375, 1366):
            chrome.viewport(width)
            for name, path in PAGES.items():
                with self.subTest(page=name, width=width):
                    chrome.open(site.url(path))
                    self.assertNoProblems("%s at %d px" % (name, width))
                    self.assertNoViolations("%s at %d px" % (name, width))
                    chrome.screenshot("%s-%d" % (name, width))

    def test_layout_holds_narrow_and_with_large_text(self):
        for width, text in ((320, 100), (375, 150), (375, 200), (1366, 200)):
            chrome.viewport(width)
            chrome.text_size(text)
            for name, path in PAGES.items():
                with self.subTest(page=name, width=width, text=text):
                    chrome.open(site.url(path))
                    overflow = chrome.script("""
                        const root = document.documentElement, limit = root.clientWidth + 1, out = [];
                        if (root.scrollWidth > limit) out.push('page is ' + root.scrollWidth + ' px wide');
                        for (const e of document.body.querySelectorAll('*')) {
                          const r = e.getBoundingClientRect(), s = getComputedStyle(e);
                          // Hidden on purpose: the visually hidden texts and the field only bots fill in.
                          if (r.width <= 1 || s.visibility === 'hidden' || e.closest('.field-extra')) continue;
                          if (e.matches('.skip-link:not(:focus)')) continue;
                          const clips = s.overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1;
                          if (r.right > limit || r.left < -1 || clips)
                            out.push(e.tagName.toLowerCase() + '.' + e.className + ' ' + Math.round(r.left)
                                     + '..' + Math.round(r.right) + (clips ? ' clips its text' : ''));
                        }
                        return out.slice(0, 10);""")
                    self.assertEqual(overflow, [])
                    chrome.screenshot("%s-%d-text%d" % (name, width, text))

    def test_empty_required_fields_are_caught_by_the_browser_first(self):
        chrome.client_address("198.51.100.10")
        before = len(bot.received())
        chrome.open(site.url("/contact"))
        self.type_into("email", "jan@example.nl")
        self.submit(expect_new_page=False)
        # The browser's own check stops the form and takes the visitor to the first empty required field.
        self.assertEqual(self.focused(), "name")
        self.assertFalse(chrome.script("return document.title.startsWith('Fout')"))
        self.assertFalse(bot.wait_for(before + 1, timeout=0.5))

    def test_missing_fields_named_and_marked_with_the_values_kept(self):
        chrome.client_address("198.51.100.11")
        before = len(bot.received())
        chrome.open(site.url("/contact"))
        # Spaces pass the browser's check; the server trims them and finds the name missing.
        self.type_into("name", "   ")
        self.type_into("email", "jan@example.nl")
        self.type_into("phone", "06 12345678")
        self.type_into("message", "Mijn laptop is traag.")
        self.submit()
        self.assertTrue(chrome.driver.title.startswith("Fout: " + MISSING_FIELDS), chrome.driver.title)
        # Focus starts on the outcome, so a screen reader reads it first.
        self.assertEqual(self.focused(), "uitkomst")
        self.assertIn(MISSING_FIELDS, chrome.driver.find_element("id", "uitkomst").text)
        invalid = chrome.script("return [...document.querySelectorAll('[aria-invalid=true]')].map(e => e.id)")
        self.assertEqual(invalid, ["name"])
        self.assertEqual(chrome.driver.find_element("id", "name-fout").text, "Vul uw naam in.")
        for field, value in (("email", "jan@example.nl"), ("phone", "06 12345678"),
                             ("message", "Mijn laptop is traag.")):
            self.assertEqual(chrome.driver.find_element("id", field).get_attribute("value"), value)
        self.assertNoProblems("missing fields")
        self.assertNoViolations("missing fields")
        chrome.screenshot("contact-missing-fields")
        self.assertFalse(bot.wait_for(before + 1, timeout=0.5))

    def test_sent_message_reaches_the_chat_then_the_cooldown_holds(self):
        chrome.client_address("198.51.100.12")
        form = {"name": "Jan de Boer", "email": "jan@example.nl", "phone": "06 12345678",
                "computer": "HP-laptop uit 2015", "service": "Hulp op afstand",
                "message": "Mijn laptop is traag (heel traag).\nKunt u helpen?"}
        before = len(bot.received())
        chrome.open(site.url("/contact"))
        for field in ("name", "email", "phone", "computer", "message"):
            self.type_into(field, form[field])
        from selenium.webdriver.support.ui import Select
        Select(chrome.driver.find_element("id", "service")).select_by_value(form["service"])
        self.submit()
        self.assertTrue(bot.wait_for(before + 1))
        path, body = bot.received()[before]
        self.assertEqual(path, "/bot%s/sendMessage" % site.BOT_TOKEN)
        # A browser sends the line breaks of a text area as CR LF.
        sent = dict(form, message=form["message"].replace("\n", "\r\n"))
        self.assertEqual(body, {"chat_id": site.CHAT_ID, "parse_mode": "Markdown", "text": chat_message(sent)})
        self.assertTrue(chrome.driver.title.startswith("Bericht verstuurd"), chrome.driver.title)
        self.assertEqual(self.focused(), "uitkomst")
        self.assertIn(THANK_YOU, chrome.driver.find_element("id", "uitkomst").text)
        self.assertEqual(chrome.driver.find_element("id", "name").get_attribute("value"), "")
        self.assertNoProblems("sent")
        self.assertNoViolations("sent")
        chrome.screenshot("contact-sent")

        chrome.open(site.url("/contact"))
        for field in ("name", "email", "message"):
            self.type_into(field, form[field])
        self.submit()
        self.assertTrue(chrome.driver.title.startswith("Fout: " + COOLDOWN), chrome.driver.title)
        self.assertEqual(self.focused(), "uitkomst")
        self.assertNoViolations("cooldown")
        chrome.screenshot("contact-cooldown")
        self.assertFalse(bot.wait_for(before + 2, timeout=1.0))

    def test_a_filled_bot_trap_field_sends_nothing_and_starts_no_cooldown(self):
        chrome.client_address("198.51.100.13")
        before = len(bot.received())
        log_before = site.log()
        chrome.open(site.url("/contact"))
        for field, value in (("name", "Bot"), ("email", "bot@example.com"), ("message", "Koop nu!")):
            self.type_into(field, value)
        # People never see this field; a bot fills it in like any other.
        chrome.script("document.getElementById('website').value = 'https://spam.example'")
        self.submit()
        self.assertIn(THANK_YOU, chrome.driver.find_element("id", "uitkomst").text)
        self.assertFalse(bot.wait_for(before + 1, timeout=1.0))
        self.assertEqual(site.log(), log_before)
        # The same client, now as a person, is not held back by a cooldown.
        chrome.open(site.url("/contact"))
        for field, value in (("name", "Piet"), ("email", "piet@example.nl"), ("message", "Hallo")):
            self.type_into(field, value)
        self.submit()
        self.assertIn(THANK_YOU, chrome.driver.find_element("id", "uitkomst").text)
        self.assertTrue(bot.wait_for(before + 1))

    def test_keyboard_reaches_everything_in_reading_order(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        for name, path in PAGES.items():
            with self.subTest(page=name):
                chrome.open(site.url(path))
                # What the keyboard should reach, in document order: links, fields and buttons that are shown.
                expected = chrome.script("""
                    return [...document.querySelectorAll('a[href], input, select, textarea, button')]
                      .filter(e => e.tabIndex >= 0 && !e.closest('[aria-hidden=true]'))
                      .map(""" + DESCRIBE + ")")
                reached = []
                for _ in expected:
                    ActionChains(chrome.driver).send_keys(Keys.TAB).perform()
                    reached.append(self.focused())
                self.assertEqual(reached, expected)
                self.assertNotIn("website", reached)
                # The skip link comes first and is visible once focused.
                chrome.open(site.url(path))
                ActionChains(chrome.driver).send_keys(Keys.TAB).perform()
                self.assertEqual(self.focused(), "#inhoud")
                self.assertGreaterEqual(chrome.script("return document.activeElement.getBoundingClientRect().top"), 0)
                ActionChains(chrome.driver).send_keys(Keys.ENTER).perform()
                self.assertEqual(self.focused(), "inhoud")

    def test_served_html_is_valid(self):
        pages = {name: site.fetch(path)[2] for name, path in PAGES.items()}
        outcomes = {
            "contact-missing-fields": site.fetch("/contact", {"name": " ", "email": "", "message": "x"},
                                                 client="198.51.100.20")[2],
            "contact-sent": site.fetch("/contact", {"name": "Jan", "email": "j@example.nl", "message": "Hoi"},
                                       client="198.51.100.21")[2],
            "contact-cooldown": site.fetch("/contact", {"name": "Jan", "email": "j@example.nl", "message": "Hoi"},
                                           client="198.51.100.21")[2],
        }
        self.assertIn(MISSING_FIELDS, outcomes["contact-missing-fields"])
        self.assertIn(THANK_YOU, outcomes["contact-sent"])
        self.assertIn(COOLDOWN, outcomes["contact-cooldown"])
        self.assertEqual(browser.html_validate(pages, HTML_RULES), [])
        self.assertEqual(browser.html_validate(outcomes, OUTCOME_RULES), [])


def main():
    global options, bot, site, chrome
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    options, rest = parser.parse_known_args()
    try:
        browser.require_checkers()
        with browser.FakeBotApi() as bot, browser.Site(options.binary, options.source, bot=bot) as site, \
                browser.Browser(options.out) as chrome:
            program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
            print("screenshots in", Path(options.out).resolve())
            return 0 if program.result.wasSuccessful() else 1
    except browser.Unavailable as why:
        print("SKIPPED:", why)
        return browser.SKIP


if __name__ == "__main__":
    sys.exit(main())
