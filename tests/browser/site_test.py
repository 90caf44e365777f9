#!/usr/bin/python3
"""The site in a real browser, as a visitor meets it: every page at phone and desktop width without a console
error or a failed request, layouts that hold at 320 px and with large text, the contact form typed into and
sent, keyboard order, axe-core and html-validate; and the same browser over HTTPS, where it speaks HTTP/2: each
page and its resources over one secure connection, and the contact form sent. Screenshots go to --out.

Usage: site_test.py --binary build/tarnwickholt --source . --out build/browser
Exits 77 (skipped) when no browser can run here, saying why.
"""

import argparse
import json
import struct
import sys
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import browser  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def gone(element):
    """Whether `element`'s document has been replaced. While the next page loads, chromedriver may report the
    old node as belonging to no document instead of as stale: that is gone too."""
    try:
        element.is_enabled()
        return False
    except StaleElementReferenceException:
        return True
    except WebDriverException as error:
        if "does not belong to the document" in str(error):
            return True
        raise

PAGES = {"home": "/", "contact": "/contact", "about": "/over-mij", "privacy": "/privacy"}
MISSING_FIELDS = "Vul alle verplichte velden in (naam, e-mail, bericht)."
THANK_YOU = "Bedankt voor uw bericht! We nemen zo snel mogelijk contact met u op."
COOLDOWN = "U hebt recent al een bericht verstuurd. Probeer het over een paar minuten opnieuw."
SEND_ERROR = "Er is een fout opgetreden bij het versturen van uw bericht. Probeer het later opnieuw."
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

# The words of the page that a line break cuts other than at a space, a hyphen, a slash or a soft hyphen,
# each as "word (tag)". E-mail addresses and web addresses may break anywhere. Where the browser hyphenates
# Dutch itself (hyphens: auto with a dictionary, which a probe finds out), its breaks count as hyphens too.
BROKEN_WORDS = r"""
const out = [];
const probe = document.createElement('div');
probe.lang = 'nl';
probe.style.cssText = 'hyphens:auto;-webkit-hyphens:auto;overflow-wrap:normal;width:5ch;' +
                      'position:absolute;visibility:hidden';
probe.textContent = 'gebruiksvriendelijke';
document.body.appendChild(probe);
const hyphenates = probe.scrollWidth <= probe.clientWidth + 1;
probe.remove();
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const range = document.createRange();
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  if (!parent || parent.closest('.visually-hidden, .field-extra, option, select, textarea')) continue;
  if (parent.closest('a[href^="mailto:"], .web-address')) continue;
  if (parent.getClientRects().length === 0) continue;
  const autoHyphens = hyphenates && getComputedStyle(parent).hyphens === 'auto';
  const text = node.data;
  let prevTop = null;
  for (let i = 0; i < text.length; i++) {
    if (/[\s\u00AD]/.test(text[i])) continue;  // spaces and soft hyphens: where lines may break
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const rects = range.getClientRects();
    if (rects.length === 0) continue;
    const top = rects[0].top;
    // After a break at a soft hyphen Chromium may still place the next letter on the line before.
    if (prevTop !== null && top > prevTop + 1 && !/[\s\-\/\u2013]/.test(text[i - 1]) &&
        !text.slice(Math.max(0, i - 2), i).includes('\u00AD') && !autoHyphens) {
      const start = text.lastIndexOf(' ', i) + 1, end = text.indexOf(' ', i);
      const word = text.slice(start, end < 0 ? text.length : end).replace(/\u00AD/g, '~');
      out.push(word + ' (' + parent.tagName.toLowerCase() + ')');
    }
    prevTop = top;
  }
}
return out;
"""

# How the tests name an element that has the focus: its id, else where it links to, else its tag.
DESCRIBE = "e => e.id || e.getAttribute('href') || e.tagName.toLowerCase()"

# A business other than the defaults, so that every value shown is seen to come from the settings.
SETTINGS = {"COMPANY_NAME": "Bakker Linuxhulp", "EMAIL": "info@bakkerlinuxhulp.nl", "PHONE": "06 41 27 83 90",
            "VILLAGE": "Wezep", "DOMAIN": "bakkerlinuxhulp.nl", "BTW_ID": "NL001234567B01",
            "ABOUT_NAME": "Sanne Bakker", "STREET": "Molenweg 3", "POSTAL_CODE": "8091 AB"}

options = None
bot = None
site = None
secure_site = None  # the same site with HTTPS on, whose certificate the browser trusts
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


class FormActions:
    """What the tests do to a page's form."""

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
        WebDriverWait(chrome.driver, browser.PAGE_TIMEOUT).until(lambda driver: gone(old_page))
        WebDriverWait(chrome.driver, browser.PAGE_TIMEOUT).until(
            lambda driver: driver.execute_script("return document.readyState") == "complete")


class SiteInBrowser(FormActions, unittest.TestCase):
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

    def focused(self):
        return chrome.script("return (" + DESCRIBE + ")(document.activeElement)")

    def test_every_page_at_phone_and_desktop_width(self):
        for width in (375, 768, 1366):
            chrome.viewport(width)
            for name, path in PAGES.items():
                with self.subTest(page=name, width=width):
                    chrome.open(site.url(path))
                    self.assertNoProblems("%s at %d px" % (name, width))
                    self.assertNoViolations("%s at %d px" % (name, width))
                    chrome.screenshot("%s-%d" % (name, width))

    def test_layout_holds_narrow_and_with_large_text(self):
        for width, text in ((320, 100), (375, 150), (375, 200), (768, 200), (1366, 200)):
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

    def test_no_word_breaks_inside_with_large_text(self):
        # From the 375 px phone up; at 320 px with 200 % text a line holds about eight letters of body text.
        chrome.text_size(200)
        for width in (375, 768, 1366):
            chrome.viewport(width)
            for name, path in PAGES.items():
                with self.subTest(page=name, width=width):
                    chrome.open(site.url(path))
                    self.assertEqual(chrome.script(BROKEN_WORDS), [])

    def test_layouts_at_tablet_width_and_on_the_smallest_phone(self):
        chrome.viewport(768)
        chrome.open(site.url("/contact"))
        # The e-mail address of "Direct contact" on one line: the page has one column at this width.
        lines = chrome.script("return document.querySelector('.contact-details a[href^=\"mailto:\"]')"
                              ".getClientRects().length")
        self.assertEqual(lines, 1)
        chrome.open(site.url("/"))
        # The four steps as two rows of two.
        tops = chrome.script("return [...document.querySelectorAll('.steps > li')]"
                             ".map(e => Math.round(e.getBoundingClientRect().top))")
        self.assertEqual(len(tops), 4)
        self.assertEqual(tops[0], tops[1])
        self.assertEqual(tops[2], tops[3])
        self.assertLess(tops[1], tops[2])
        # At 320 px the navigation's links keep to one row.
        chrome.viewport(320)
        for name, path in PAGES.items():
            with self.subTest(page=name):
                chrome.open(site.url(path))
                rows = chrome.script("return new Set([...document.querySelectorAll('.site-nav a')]"
                                     ".map(e => Math.round(e.getBoundingClientRect().top))).size")
                self.assertEqual(rows, 1)

    def test_every_section_of_a_page_starts_at_one_left_edge(self):
        for width in (768, 1366):
            chrome.viewport(width)
            for name, path in PAGES.items():
                with self.subTest(page=name, width=width):
                    chrome.open(site.url(path))
                    # Where each container of <main> starts its text, and where its first block begins.
                    edges = chrome.script("""
                        const edges = new Set();
                        for (const c of document.querySelectorAll('main .container')) {
                          edges.add(Math.round(c.getBoundingClientRect().left
                                               + parseFloat(getComputedStyle(c).paddingLeft)));
                          const first = [...c.children].find(e => e.getClientRects().length > 0);
                          if (first) edges.add(Math.round(first.getBoundingClientRect().left));
                        }
                        return [...edges];""")
                    self.assertEqual(len(edges), 1, edges)

    def test_structured_data_and_the_shared_links_card(self):
        status, _, html = site.fetch("/")
        self.assertEqual(status, 200)
        chrome.open(site.url("/"))
        data = json.loads(chrome.script(
            "return document.querySelector('script[type=\"application/ld+json\"]').textContent"))
        self.assertEqual(data["@type"], "ProfessionalService")
        self.assertEqual(data["name"], SETTINGS["COMPANY_NAME"])
        self.assertEqual(data["email"], SETTINGS["EMAIL"])
        self.assertEqual(data["telephone"], "+31641278390")
        self.assertEqual(data["address"]["addressLocality"], SETTINGS["VILLAGE"])
        self.assertEqual(data["vatID"], SETTINGS["BTW_ID"])
        self.assertEqual(data["founder"]["name"], SETTINGS["ABOUT_NAME"])
        self.assertEqual(data["url"], "https://%s/" % SETTINGS["DOMAIN"])
        for name, path in PAGES.items():
            with self.subTest(page=name):
                chrome.open(site.url(path))
                card = chrome.script("""
                    const card = {};
                    for (const m of document.querySelectorAll('meta[property^="og:"]'))
                      card[m.getAttribute('property')] = m.content;
                    card.description = document.querySelector('meta[name=description]').content;
                    return card;""")
                self.assertEqual(card["og:title"], chrome.driver.title)
                self.assertEqual(card["og:url"], "https://%s%s" % (SETTINGS["DOMAIN"], path))
                self.assertEqual(card["og:description"], card["description"])
                self.assertEqual((card["og:type"], card["og:locale"], card["og:site_name"]),
                                 ("website", "nl_NL", SETTINGS["COMPANY_NAME"]))
                self.assertEqual(card["og:image"], "https://%s/static/share-image.png" % SETTINGS["DOMAIN"])
                if name == "home":
                    self.assertLessEqual(len(card["description"]), 160)
        # The picture itself: a PNG of 1200 x 630 served from static/.
        request = urllib.request.Request(site.url("/static/share-image.png"))
        with urllib.request.urlopen(request, timeout=browser.PAGE_TIMEOUT) as answer:
            self.assertEqual(answer.headers["Content-Type"], "image/png")
            png = answer.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (1200, 630))

    def test_the_privacy_statement_is_reached_from_the_form_and_every_footer(self):
        status, _, html = site.fetch("/privacy")
        self.assertEqual(status, 200)
        self.assertIn(SETTINGS["COMPANY_NAME"], html)
        for name, path in PAGES.items():
            with self.subTest(page=name):
                chrome.open(site.url(path))
                self.assertEqual(chrome.script(
                    "return document.querySelectorAll('.site-footer a[href=\"/privacy\"]').length"), 1)
        chrome.open(site.url("/contact"))
        chrome.driver.find_element("css selector", ".form-privacy a").click()
        WebDriverWait(chrome.driver, browser.PAGE_TIMEOUT).until(
            lambda driver: driver.execute_script("return location.pathname") == "/privacy")
        self.assertTrue(chrome.driver.title.startswith("Privacyverklaring"), chrome.driver.title)

    def test_a_failed_send_says_so_keeps_what_was_typed_and_starts_no_cooldown(self):
        chrome.client_address("198.51.100.14")
        before = len(bot.received())
        bot.refuse()
        try:
            chrome.open(site.url("/contact"))
            for field, value in (("name", "Jan"), ("email", "jan@example.nl"), ("message", "Hallo daar")):
                self.type_into(field, value)
            self.submit()
        finally:
            bot.refuse(False)
        self.assertTrue(bot.wait_for(before + 1))
        self.assertTrue(chrome.driver.title.startswith("Fout: " + SEND_ERROR), chrome.driver.title)
        self.assertEqual(self.focused(), "uitkomst")
        self.assertIn(SEND_ERROR, chrome.driver.find_element("id", "uitkomst").text)
        for field, value in (("name", "Jan"), ("email", "jan@example.nl"), ("message", "Hallo daar")):
            self.assertEqual(chrome.driver.find_element("id", field).get_attribute("value"), value)
        self.assertNoProblems("send error")
        self.assertNoViolations("send error")
        chrome.screenshot("contact-send-error")
        self.assertIn("Error sending message to Telegram", site.log())
        # Nothing was sent, so the visitor may try again at once.
        self.submit()
        self.assertIn(THANK_YOU, chrome.driver.find_element("id", "uitkomst").text)
        self.assertTrue(bot.wait_for(before + 2))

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
        # The success box's focus ring is its own green, not the orange of the other focus rings.
        ring = chrome.script("const s = getComputedStyle(document.getElementById('uitkomst'));"
                             "return [s.outlineStyle, s.outlineColor, s.color]")
        self.assertEqual(ring[0], "solid")
        self.assertEqual(ring[1], ring[2])
        # The emptied form waits folded behind a link, so it doesn't invite a second message.
        self.assertFalse(chrome.script("return document.querySelector('details.another-message').open"))
        self.assertFalse(chrome.script("return document.getElementById('name').checkVisibility()"))
        self.assertNoProblems("sent")
        self.assertNoViolations("sent")
        chrome.screenshot("contact-sent")
        chrome.driver.find_element("css selector", ".another-message > summary").click()
        self.assertTrue(chrome.script("return document.getElementById('name').checkVisibility()"))
        self.assertEqual(chrome.driver.find_element("id", "name").get_attribute("value"), "")
        self.assertNoViolations("sent, form unfolded")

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


# The protocol of the page and of each resource it loaded, as the Resource Timing API reports them.
NEXT_HOP_PROTOCOLS = """
return [performance.getEntriesByType('navigation')[0].nextHopProtocol]
    .concat(performance.getEntriesByType('resource').map(e => e.nextHopProtocol));"""


class SiteOverHttps(FormActions, unittest.TestCase):
    """The site as served over HTTPS: Chromium offers h2 by ALPN and the server prefers it."""

    def setUp(self):
        chrome.problems()  # drop what earlier tests left in the logs
        chrome.viewport(1366)
        chrome.text_size(100)

    def tearDown(self):
        secure_site.check_log()

    def test_every_page_and_its_resources_come_over_one_secure_h2_connection(self):
        for name, path in PAGES.items():
            with self.subTest(page=name):
                chrome.open(secure_site.url(path))
                network = []
                self.assertEqual(chrome.problems(network), [], name)
                requests = [m["params"] for m in network if m.get("method") == "Network.requestWillBeSent"]
                responses = [m["params"]["response"] for m in network if m.get("method") == "Network.responseReceived"]
                self.assertIn(secure_site.url(path), [r["url"] for r in responses])
                # No mixed content: nothing was asked for over plain HTTP, and every answer is a secure one.
                self.assertEqual([r["request"]["url"] for r in requests
                                  if r["request"].get("mixedContentType", "none") != "none"], [])
                for response in responses:
                    self.assertEqual((response["url"].split(":", 1)[0], response.get("protocol"),
                                      response.get("securityState")), ("https", "h2", "secure"), response["url"])
                connections = {response.get("connectionId") for response in responses}
                self.assertEqual(len(connections), 1, [(r["url"], r.get("connectionId")) for r in responses])
                self.assertEqual(set(chrome.script(NEXT_HOP_PROTOCOLS)), {"h2"})
                self.assertEqual(chrome.script("return location.protocol"), "https:")

    def test_the_contact_form_is_sent_over_https(self):
        chrome.client_address("198.51.100.30")
        before = len(bot.received())
        chrome.open(secure_site.url("/contact"))
        for field, value in (("name", "Jan"), ("email", "jan@example.nl"), ("message", "Hallo over HTTPS")):
            self.type_into(field, value)
        self.submit()
        self.assertTrue(bot.wait_for(before + 1))
        self.assertEqual(bot.received()[before][1]["chat_id"], site.CHAT_ID)
        self.assertTrue(chrome.driver.title.startswith("Bericht verstuurd"), chrome.driver.title)
        self.assertIn(THANK_YOU, chrome.driver.find_element("id", "uitkomst").text)
        self.assertEqual(chrome.script("return [location.href, performance.getEntriesByType('navigation')[0]"
                                       ".nextHopProtocol]"), [secure_site.url("/contact"), "h2"])
        self.assertEqual(chrome.problems(), [])


def main():
    global options, bot, site, secure_site, chrome
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    options, rest = parser.parse_known_args()
    try:
        browser.require_checkers()
        with browser.FakeBotApi() as bot, browser.Site(options.binary, options.source, bot=bot, env=SETTINGS) as site, \
                browser.Site(options.binary, options.source, bot=bot, env=SETTINGS, tls=True) as secure_site, \
                browser.Browser(options.out, ("--ignore-certificate-errors-spki-list=" + secure_site.spki,)) as chrome:
            program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
            print("screenshots in", Path(options.out).resolve())
            return 0 if program.result.wasSuccessful() else 1
    except browser.Unavailable as why:
        print("SKIPPED:", why)
        return browser.SKIP


if __name__ == "__main__":
    sys.exit(main())
