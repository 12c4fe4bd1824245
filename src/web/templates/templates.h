// Page templates read from the base folder: each file parsed once per process into a template
// set kept in a process-wide cache, and sets of several files combined into the set a page is
// rendered from. Every failure (a file missing or not parsing, a set that cannot be copied or
// combined) is a programming error and throws std::runtime_error with the engine's text.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tmpl/tmpl.h"

namespace qrv::web::templates {

// A template set with its function map.
class LoadedTemplate {
public:
    virtual ~LoadedTemplate() = default;

    // Parses the named files through the cache (with this value's functions, when it has any)
    // and adds their templates, in order, to this value's own set. The returned value shares
    // the extended set and the function map. A set built from nothing by Funcs (of plain
    // functions) and Append steps is combined once per process for each list of steps and
    // handed out as copies, which share its escaped form; such a set reads its files, and
    // fails, when it is first used (Get or Lookup).
    virtual std::shared_ptr<LoadedTemplate> Append(const std::vector<std::string>& names) = 0;
    // A value with a copy of the set and the same (shared) function map.
    virtual std::shared_ptr<LoadedTemplate> Clone() = 0;
    // Adds the functions to the function map and to the set; same set and map.
    virtual std::shared_ptr<LoadedTemplate> Funcs(const platform::tmpl::FuncMap& funcs) = 0;
    // A copy of the set, ready to execute; the copy is named after the first file's main
    // template (such as "error.tmpl").
    virtual platform::tmpl::Template Get() = 0;
    // The set's template of that name with the same function map; nullptr when there is none.
    virtual std::shared_ptr<LoadedTemplate> Lookup(std::string_view name) = 0;
};

// The set of the named templates (names are paths below the templates folder without the
// ending, such as "error" or "modal/error"), with a new empty function map. Without names: a
// new empty set.
std::shared_ptr<LoadedTemplate> Load(const std::vector<std::string>& names = {});

// A copy of the combined set of the names, parsed without a base.
platform::tmpl::Template Get(const std::vector<std::string>& names);

// The combined set of the names, each parsed (on its first use in the process) into a copy of
// base. Without names: base itself, or a new empty set. A template defined in several files
// takes the definition of the file combined later. The cached sets are never changed. The
// result is named after the first name's main template, whatever base parsed that file first.
platform::tmpl::Template Append(const platform::tmpl::Template* base, const std::vector<std::string>& names);

// The name of the main template (the file's top-level text) of a template name: its last path
// element with ".tmpl", so "modal/error" gives "error.tmpl".
std::string MainTemplateName(std::string_view name);

// The file of a template name: base path / "templates" / name + ".tmpl".
std::string getTemplateFile(std::string_view name);

// Where the base path comes from: the settings' GetBasePath unless a test points it elsewhere.
using BasePathSource = std::string (*)();
void SetBasePathSource(BasePathSource source);

}  // namespace qrv::web::templates
