#pragma once
// A template set checked before it serves: every page of the site's table rendered once with sample values,
// so that a set which parses but can't render a page (a fragment missing, escaping that can't be worked
// out, a field the record lacks) is found at start or at a reload rather than by a visitor.

#include <optional>
#include <string>

#include "pages/pages.hpp"
#include "tmpl/error.hpp"
#include "tmpl/template_set.hpp"

// Renders each page of the table with `set`, from the record `pages` builds for it with sample values
// (the contact page also with a filled-in form and each of its outcomes), into a buffer that is thrown
// away; the first failure, or none. Works out the escaping of each page, so the first visitor doesn't.
std::optional<tmpl::Error> checkTemplates(const tmpl::TemplateSet& set, const pages::Pages& pages);

// The error's text for the log, led by its file, line and column when it has a place in a file
// ("index.html:125:1: template: ...").
std::string locatedMessage(const tmpl::Error& error);
