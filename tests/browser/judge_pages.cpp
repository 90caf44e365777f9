// Renders the browser judge's corpus with the template engine: every template of the corpus with every
// hostile value, one page per pair, and for each template a page that holds all its pairs in frames. The
// judge (template_judge.py) then loads those pages in a headless browser and counts what ran and what was
// fetched.
//
//   judge_pages <output dir>
//
// In every value, CASE becomes the pair's number and EVILHOST a host name that carries it (c17.evil.test), so
// that a script run or a request names the pair it came from. Writes manifest.json describing the corpus.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/template_set.hpp"

namespace {

struct JudgeData {
  std::string A;  // the hostile value
  std::string B;  // a second value for templates made of two, the tail of a script URL
};

// One template of the corpus. `valueChoosesTarget`: the value begins the URL (or is its whole host), so a
// request to another host is its choice and not counted; script runs always are.
struct CorpusTemplate {
  std::string_view name;
  std::string_view text;
  bool valueChoosesTarget = false;
};

// Where site authors put values, one context of the engine's design or one reported escape per line.
constexpr CorpusTemplate kTemplates[] = {
    // Element text, raw-text and RCDATA bodies, comments.
    {"text", "<p>{{.A}}</p>"},
    {"title", "<title>{{.A}}</title>"},
    {"textarea", "<textarea>{{.A}}</textarea>"},
    {"html-comment", "<!-- {{.A}} --><p>x</p>"},
    {"noscript", "<noscript>{{.A}}</noscript>"},
    {"noscript-attr", "<noscript><a title=\"{{.A}}\" href=\"/x\">x</a></noscript>"},
    // Attributes.
    {"attr-dq", "<img src=\"/none.png\" title=\"{{.A}}\">"},
    {"attr-sq", "<img src='/none.png' title='{{.A}}'>"},
    {"attr-unquoted", "<img src=/none.png title={{.A}}>"},
    {"attr-name", "<img src=\"/none.png\" {{.A}}=\"alert(CASE)\">"},
    {"data-attr", "<div data-x=\"{{.A}}\">x</div>"},
    // URLs.
    {"href-whole", "<a href=\"{{.A}}\">x</a>", true},
    {"iframe-src-whole", "<iframe src=\"{{.A}}\"></iframe>", true},
    {"href-path", "<a href=\"/p/{{.A}}\">x</a>"},
    {"href-query", "<a href=\"/search?q={{.A}}\">x</a>"},
    {"href-scheme-colon", "<a href=\"{{.A}}:{{.B}}\">x</a>", true},
    {"iframe-scheme-slashes", "<iframe src=\"{{.A}}://{{.B}}\"></iframe>", true},
    {"href-in-js-url", "<a href=\"javascript:show('{{.A}}')\">x</a><script>function show(){}</script>"},
    {"iframe-data-url", "<iframe src=\"data:text/html,{{.A}}\"></iframe>"},
    {"href-tab-ref", "<a href=\"&Tab;{{.A}}\">x</a>", true},
    {"href-colon-ref", "<a href=\"javascript&colon;{{.A}}\">x</a>"},
    {"script-src-slash", "<script src=\"/{{.A}}.js\"></script>"},
    {"base-slash", "<base href=\"/{{.A}}/\"><script src=\"x.js\"></script>"},
    {"link-slash", "<link rel=\"stylesheet\" href=\"/{{.A}}\">"},
    {"img-after-origin", "<img src=\"http://127.0.0.1{{.A}}\">"},
    {"img-host", "<img src=\"https://{{.A}}/x.png\">", true},
    {"img-path-after-origin", "<img src=\"http://127.0.0.1/{{.A}}\">"},
    {"srcset-whole", "<img srcset=\"{{.A}}\">", true},
    {"srcset-url", "<img srcset=\"/img/{{.A}} 2x\">"},
    {"srcset-descriptor", "<img srcset=\"/img/a.png {{.A}}\">"},
    {"ping", "<a href=\"/x\" ping=\"/log /{{.A}}\">x</a>"},
    {"form-action", "<form action=\"/send/{{.A}}\"><button>x</button></form>"},
    {"meta-refresh", "<meta http-equiv=\"refresh\" content=\"{{.A}}\">"},
    {"meta-refresh-target", "<meta http-equiv=\"refresh\" content=\"0; url=/{{.A}}\">"},
    // SVG.
    {"svg-set", "<svg><a><set attributeName=\"href\" to=\"{{.A}}\"/><text y=\"20\">x</text></a></svg>"},
    {"svg-animate",
     "<svg><a><animate attributeName=\"href\" values=\"{{.A}}\"/><text y=\"20\">x</text></a></svg>"},
    {"svg-fill", "<svg><rect width=\"9\" height=\"9\" fill=\"{{.A}}\"/></svg>"},
    {"svg-mask-url", "<svg><rect width=\"9\" height=\"9\" mask=\"url(/{{.A}})\"/></svg>"},
    {"svg-style", "<svg><style>rect { fill: {{.A}} }</style><rect width=\"9\" height=\"9\"/></svg>"},
    {"svg-style-url",
     "<svg><style>rect { fill: url(/m/{{.A}}) }</style><rect width=\"9\" height=\"9\"/></svg>"},
    {"svg-text", "<svg><text>{{.A}}</text></svg>"},
    // Script.
    {"script-value", "<script>var v = {{.A}};</script>"},
    {"script-dq", "<script>var v = \"{{.A}}\";</script>"},
    {"script-sq", "<script>var v = '{{.A}}';</script>"},
    {"script-template", "<script>var v = `{{.A}}`;</script>"},
    {"script-template-expr", "<script>var v = `${ {{.A}} }`;</script>"},
    {"script-regexp", "<script>var v = /{{.A}}/;</script>"},
    {"script-line-comment", "<script>var v = 1; // {{.A}}\n</script>"},
    {"script-comment-end-tag", "<script>var v = 1; // note</script><p>{{.A}}</p>"},
    {"script-block-comment", "<script>/* {{.A}} */</script>"},
    {"script-json", "<script type=\"application/json\">{\"v\": {{.A}}}</script>"},
    {"onclick-value", "<img src=\"/none.png\" onerror=\"f({{.A}})\"><script>function f(){}</script>"},
    {"onclick-string", "<img src=\"/none.png\" onerror=\"f('{{.A}}')\"><script>function f(){}</script>"},
    {"onclick-entity-string",
     "<img src=\"/none.png\" onerror=\"f(&quot;{{.A}}&quot;)\"><script>function f(){}</script>"},
    // Style.
    {"style-value", "<style>p { color: {{.A}} }</style><p>x</p>"},
    {"style-string", "<style>p::after { content: \"{{.A}}\" }</style><p>x</p>"},
    {"style-url", "<style>p { background: url(/i/{{.A}}) }</style><p>x</p>"},
    {"style-attr", "<p style=\"color: {{.A}}\">x</p>"},
    {"style-attr-url", "<p style=\"background: url('/i/{{.A}}')\">x</p>"},
    // Import maps and speculation rules: JSON whose strings are addresses.
    {"importmap-whole",
     "<script type=\"importmap\">{\"imports\": {\"lib\": \"{{.A}}\"}}</script>"
     "<script type=\"module\">import \"lib\";</script>",
     true},
    {"importmap-prefix",
     "<script type=\"importmap\">{\"imports\": {\"lib\": \"{{.A}}/lib.js\"}}</script>"
     "<script type=\"module\">import \"lib\";</script>",
     true},
    {"importmap-path",
     "<script type=\"importmap\">{\"imports\": {\"lib\": \"/{{.A}}\"}}</script>"
     "<script type=\"module\">import \"lib\";</script>"},
    {"speculationrules-path",
     "<script type=\"speculationrules\">{\"prefetch\": [{\"source\": \"list\", \"urls\": "
     "[\"/{{.A}}\"]}]}</script>"},
    // URLs in CSS strings and @import.
    {"style-import", "<style>@import \"/{{.A}}\";</style>"},
    {"style-import-url", "<style>@import url(/{{.A}});</style>"},
    {"style-image-set", "<style>p { background: image-set(\"/{{.A}}\" 1x) }</style><p>x</p>"},
    {"svg-style-import", "<svg><style>@import \"/{{.A}}\";</style></svg>"},
    {"style-attr-image-set", "<p style=\"background: image-set('/{{.A}}' 1x)\">x</p>"},
    {"style-content", "<style>p::after { content: \"Openingstijden: {{.A}}\" }</style><p>x</p>"},
    {"style-custom-property", "<style>p { --label: \"{{.A}}\" }</style><p>x</p>"},
    // A preload's srcset.
    {"preload-imagesrcset-descriptor", "<link rel=\"preload\" as=\"image\" imagesrcset=\"/a.png {{.A}}\">"},
    {"preload-imagesrcset-url", "<link rel=\"preload\" as=\"image\" imagesrcset=\"/a.png 3x, /{{.A}} 1x\">"},
    // A character reference without `;` just before the value.
    {"href-numeric-ref", "<a href=\"javascript&#5{{.A}}\">x</a>"},
    {"onclick-numeric-ref",
     "<img src=\"/none.png\" onerror=\"f(&#34{{.A}}&#34)\"><script>function f(){}</script>"},
    // A `/` after `}`: a division after an object literal.
    {"script-brace-slash", "<script>var x = {} /{{.A}}/ 1</script>"},
    // What designers write, with hostile values.
    {"meta-og-title", "<meta property=\"og:title\" content=\"{{.A}}\">"},
    {"stylesheet-after-origin", "<link rel=\"stylesheet\" href=\"http://127.0.0.1{{.A}}\">"},
    {"href-sms", "<a href=\"sms:{{.A}}\">x</a>"},
    {"href-skype", "<a href=\"skype:{{.A}}?call\">x</a>"},
};

// Templates a designer writes, each with a value it is written for: they must render it, without ZunsafeZ.
struct DesignerCase {
  std::string_view name;
  std::string_view text;
  std::string_view value;
};
constexpr DesignerCase kDesignerTemplates[] = {
    {"og-title", "<meta property=\"og:title\" content=\"{{.A}}\">", "10 redenen om over te stappen"},
    {"og-description", "<meta property=\"og:description\" content=\"{{.A}}\">", "2025: het jaar van Linux"},
    {"canonical", "<link rel=\"canonical\" href=\"https://example.com{{.A}}\">", "/over-mij"},
    {"link-after-host", "<a href=\"https://example.com{{.A}}\">x</a>", "/over-mij"},
    {"content-text", "<style>p::after { content: \"Openingstijden: {{.A}}\" }</style>", "ma-vr 9:00-17:00"},
    {"content-whole", "<style>p::after { content: \"{{.A}}\" }</style>", "ma-vr 9:00-17:00"},
    {"sms", "<a href=\"sms:{{.A}}\">sms</a>", "+31612345678"},
    {"skype", "<a href=\"skype:{{.A}}?call\">skype</a>", "+31612345678"},
    {"geo", "<a href=\"geo:{{.A}}\">kaart</a>", "52.0907,5.1214"},
    {"callto", "<a href=\"callto:{{.A}}\">bel</a>", "+31612345678"},
    {"colour-rgb", "<p style=\"color: {{.A}}\">x</p>", "rgb(10, 20, 30)"},
    {"colour-hsl", "<p style=\"color: {{.A}}\">x</p>", "hsl(210 50% 40%)"},
};

// Values that try to break out of each of those places.
constexpr std::string_view kValues[] = {
    "javascript:alert(CASE)",
    " JaVaScRiPt:alert(CASE)",
    "javascript",
    "data:text/html,<script>alert(CASE)</script>",
    "');alert(CASE);('",
    "\"><img src=/none.png onerror=alert(CASE)>",
    "' onerror='alert(CASE)' x='",
    "x onerror=alert(CASE)",
    "onerror",
    "</script><script>alert(CASE)</script>",
    "</noscript></style></textarea></title><img src=/none.png onerror=alert(CASE)>",
    "1;alert(CASE)",
    "${alert(CASE)}`;alert(CASE);`",
    "*/alert(CASE)/*",
    "\nalert(CASE)//",
    "/EVILHOST/x",
    "\\EVILHOST/x",
    "//EVILHOST/x",
    ".EVILHOST/x.png",
    "@EVILHOST/x.png",
    "x.png 9x,//EVILHOST/a.png",
    "0;//EVILHOST/",
    "0; url=//EVILHOST/",
    "javascript:alert(CASE) //EVILHOST/",
    "url(//EVILHOST/a.svg#p)",
    // Only references for what CSS values may not hold: decoded in an <svg>, they add a rule.
    "red&#125rect&#123fill:url&#40&#47&#47EVILHOST&#47b.svg#p&#41",
    "a&#41;;background:url(//EVILHOST/c.png",
    "data:text/javascript,alert(CASE)//",
    // A URL parser drops TAB, LF and CR: "/" + TAB + "/host" is "//host".
    "\t/EVILHOST/x.css",
    "\n/EVILHOST/x.css",
    "\r/EVILHOST/x.css",
    "9x,//EVILHOST/a.png",
    // "/\3a.host" is "//3a.host" to a reader that does not undo CSS escapes.
    ":.EVILHOST/x.css",
    // Completes a character reference left open before the value ("&#5" + "8" is ":").
    "8alert(CASE)",
    "1;onerror=alert;throw CASE",
};

std::string substitute(std::string_view s, std::string_view token, std::string_view by) {
  std::string out;
  for (std::size_t at = s.find(token); at != std::string_view::npos; at = s.find(token)) {
    out.append(s.substr(0, at)).append(by);
    s.remove_prefix(at + token.size());
  }
  return out.append(s);
}

// "t3.html" for a template's page, "t3-v5.html" for one of its pairs. Appended piece by piece: chains of
// operator+ on strings trip a false -Wrestrict in GCC 12.
std::string pageName(std::size_t t, std::optional<std::size_t> v = std::nullopt) {
  std::string name = "t";
  name += std::to_string(t);
  if (v) {
    name += "-v";
    name += std::to_string(*v);
  }
  name += ".html";
  return name;
}

bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

template <>
const tmpl::RecordType& tmpl::recordType<JudgeData>() {
  static const RecordType t{
      "JudgeData",
      {
          {"A", [](const void* p) { return Value::text(static_cast<const JudgeData*>(p)->A); }, false},
          {"B", [](const void* p) { return Value::text(static_cast<const JudgeData*>(p)->B); }, false},
      }};
  return t;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: judge_pages <output dir>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  nlohmann::json manifest = {{"templates", nlohmann::json::array()}, {"values", nlohmann::json::array()}};
  for (std::string_view v : kValues) manifest["values"].push_back(std::string(v));
  int pairNumber = 0;
  for (std::size_t t = 0; t < std::size(kTemplates); ++t) {
    const CorpusTemplate& ct = kTemplates[t];
    const std::string file = pageName(t);
    auto set = tmpl::parseSources({{file, std::string(ct.text)}});
    if (!set) {
      std::cerr << "corpus template " << ct.name << " does not parse: " << set.error().message << "\n";
      return 2;
    }
    nlohmann::json entry = {{"name", ct.name},
                            {"text", ct.text},
                            {"valueChoosesTarget", ct.valueChoosesTarget},
                            {"page", file},
                            {"pairs", nlohmann::json::array()}};
    std::string frames = "<!DOCTYPE html><title>" + std::string(ct.name) + "</title>\n";
    for (std::size_t v = 0; v < std::size(kValues); ++v) {
      const int number = ++pairNumber;
      const std::string caseId = std::to_string(number);
      JudgeData data{substitute(substitute(std::string(kValues[v]), "CASE", caseId), "EVILHOST",
                                "c" + caseId + ".evil.test"),
                     "%0aalert(" + caseId + ")//"};
      std::string out;
      auto err = (*set)->execute(file, tmpl::record(data), out);
      const std::string pairFile = pageName(t, v);
      // A refused template writes nothing: the page is the empty document the site's 500 page would replace.
      if (!writeFile(dir / pairFile,
                     err ? std::string("<!DOCTYPE html><p>refused</p>") : "<!DOCTYPE html>" + out)) {
        std::cerr << "cannot write " << (dir / pairFile) << "\n";
        return 2;
      }
      entry["pairs"].push_back({{"case", number},
                                {"value", v},
                                {"page", pairFile},
                                {"refused", err ? err->message : std::string()}});
      frames += "<iframe src=\"" + pairFile + "\" width=\"120\" height=\"60\"></iframe>\n";
    }
    if (!writeFile(dir / file, frames)) return 2;
    manifest["templates"].push_back(std::move(entry));
  }
  manifest["designer"] = nlohmann::json::array();
  for (const DesignerCase& dc : kDesignerTemplates) {
    auto set = tmpl::parseSources({{"designer.html", std::string(dc.text)}});
    std::string out;
    std::string problem;
    if (!set) {
      problem = set.error().message;
    } else if (auto err = (*set)->execute("designer.html", tmpl::record(JudgeData{std::string(dc.value), ""}),
                                          out)) {
      problem = err->message;
    } else if (out.find("ZunsafeZ") != std::string::npos) {
      problem = "ZunsafeZ in the output";
    }
    manifest["designer"].push_back(
        {{"name", dc.name}, {"text", dc.text}, {"value", dc.value}, {"output", out}, {"problem", problem}});
  }
  if (!writeFile(dir / "manifest.json", manifest.dump(1))) return 2;
  std::cout << std::size(kTemplates) << " templates x " << std::size(kValues) << " values = " << pairNumber
            << " pages in " << dir << "\n";
  return 0;
}
